/*
 * Installs crash reporting in the constructor. It fills an InstallRecord with the application
 * name, version and report URL as wide strings, then hands it to a CrashInstallGuard, which owns
 * the install. The property methods attach graphics details through the library's addProperty.
 * Helpers turn versions into digit strings and build the report URL from deploy settings.
 */
#include "crashreporter.h"

#include "crashinstallguard.h"
#include "crashlibrary.h"
#include "deviceinfo.h"

#include <deploysettings.h>

#include <QDebug>
#include <QStringList>
#include <QUrl>

#include <cstring>
#include <vector>

namespace {

std::vector<wchar_t> wideCopy(const QString &text)
{
    // Room for one wchar_t per UTF-16 unit plus the terminator; where wchar_t is 32-bit, a
    // surrogate pair becomes one unit, so the vector is cut to the count returned.
    std::vector<wchar_t> copy(std::size_t(text.size()) + 1, L'\0');
    const int n = text.toWCharArray(copy.data());
    copy.resize(std::size_t(n) + 1);
    copy[std::size_t(n)] = L'\0';
    return copy;
}

void addProperty(const QString &name, const QString &value)
{
    const std::vector<wchar_t> wideName = wideCopy(name);
    const std::vector<wchar_t> wideValue = wideCopy(value);
    crashLibrary().addProperty(wideName.data(), wideValue.data());
}

QString propertySuffix(int index)
{
    // Index 0 gets no suffix and index 1 gets "2": the first card is "GraphicsCard", the second
    // "GraphicsCard2".
    return index > 0 ? QString::number(index + 1) : QString();
}

} // namespace

QString crashReportUrl()
{
    QString host = zvdeploy::value(QStringLiteral("Crash"), QStringLiteral("host")).trimmed();
    if (host.isEmpty()) {
        const QUrl api(zvdeploy::value(QStringLiteral("Endpoints"), QStringLiteral("apiRelease")).trimmed());
        host = api.host();
        if (!host.isEmpty() && api.port() != -1)
            host += QLatin1Char(':') + QString::number(api.port());
    }
    return QStringLiteral("http://") + host + QStringLiteral("/tool/report/send");
}

CrashReporter::CrashReporter(const QString &appName, const QString &version, QObject *parent)
    : QObject(parent)
    , m_installGuard(nullptr)
{
    zvcrash::InstallRecord record;
    // Every field not set below stays zero.
    std::memset(&record, 0, sizeof(record));
    record.size = sizeof(record);

    // The library copies what it keeps; the texts only need to outlive the install call.
    const std::vector<wchar_t> name = wideCopy(appName);
    const std::vector<wchar_t> ver = wideCopy(version);
    const std::vector<wchar_t> url = wideCopy(crashReportUrl());
    record.applicationName = name.data();
    record.applicationVersion = ver.data();
    record.reportUrl = url.data();
    record.flags = zvcrash::HandleAll;
    record.flags |= zvcrash::OptionBit;
    record.minidumpType = zvcrash::MiniDumpNormal;

    // On failure the guard is still kept but will not uninstall, and the library's last error text
    // is logged.
    m_installGuard = new CrashInstallGuard(&record);
    if (m_installGuard->status() != 0) {
        wchar_t message[256] = {};
        crashLibrary().lastError(message, 256);
        qCritical() << "crInstall error - " << QString::fromWCharArray(message);
    }
}

CrashReporter::~CrashReporter()
{
    delete m_installGuard;
}

void CrashReporter::addGraphicsCard(const QString &name, const QString &driverVersion, int index)
{
    if (!m_installGuard)
        return;
    addProperty(QStringLiteral("GraphicsCard") + propertySuffix(index), name);
    addProperty(QStringLiteral("GraphicsDriver") + propertySuffix(index), driverVersion);
}

void CrashReporter::addCurrentCard(const QString &renderer, const QString &version)
{
    if (!m_installGuard)
        return;
    addProperty(QStringLiteral("CurrentCard"), renderer);
    addProperty(QStringLiteral("CurrentDriver"), version);
}

QString versionNumberString()
{
    return versionNumberString(appVersion());
}

QString versionNumberString(const QString &version)
{
    // For example, "1.2.10" splits into "1", "2" and "10", and "2" becomes "02", giving "10210".
    // The first part is never padded, a part of two or more characters is left as it is, and an
    // empty part becomes "0".
    QStringList parts = version.split(QLatin1Char('.'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    for (int i = 1; i < parts.size(); ++i) {
        if (parts.at(i).size() < 2)
            parts[i].prepend(QLatin1Char('0'));
    }
    return parts.join(QString());
}
