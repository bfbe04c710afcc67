/*
 * Installs the crash dump handler at construction with the temp directory, the application name
 * and the version, encoded as local file names. The names stay in file-scope statics after the
 * object is gone.
 */
#include "minidumper.h"

#include <crash.h>

#include <QFile>
#include <QStandardPaths>

namespace {

QString s_appName;
QString s_version;

QString tempDirectory()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    // Either separator counts, so the path never ends doubled.
    if (!dir.endsWith(QLatin1Char('/')) && !dir.endsWith(QLatin1Char('\\')))
        dir += QLatin1Char('/');
    return dir;
}

} // namespace

MiniDumper::MiniDumper(const QString &appName, const QString &version, QObject *parent)
    : QObject(parent)
{
    s_appName = appName;
    s_version = version;
    zvcrash::installDumpHandler(QFile::encodeName(tempDirectory()).constData(),
                                QFile::encodeName(s_appName).constData(),
                                QFile::encodeName(s_version).constData());
}

MiniDumper::~MiniDumper() = default;
