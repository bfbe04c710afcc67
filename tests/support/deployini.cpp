/*
 * Writes deploy.ini and sets ZV_DEPLOY_INI only after the whole contents were written.
 */
#include "deployini.h"

#include <QDir>
#include <QFile>

bool useDeployIni(const QString &dir, const QByteArray &contents)
{
    const QString path = QDir(dir).filePath(QStringLiteral("deploy.ini"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(contents) != contents.size())
        return false;
    file.close();
    qputenv("ZV_DEPLOY_INI", QFile::encodeName(path));
    return true;
}
