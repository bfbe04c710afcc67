/*
 * Gathers the identity fields that requests carry, plus a few Windows look-ups. Adapters, Windows
 * version, registry values and WOW64 state are read through the replaceable deviceInfoSources
 * table. systemInterfaces flattens QNetworkInterface into NetworkAdapter values, which
 * macAddressMap ranks by IPv4 adapter; deviceId keeps the highest-ranked hardware address in
 * s_deviceId. The registry helpers turn a key's values into an executable path, empty when the
 * value they need is absent.
 */
#include "deviceinfo.h"

#include <signing.h>
#include <system.h>

#include <QFileInfo>

namespace {

const QString s_invalidDeviceId = QStringLiteral("invalid-did");
QString s_deviceId;

QList<NetworkAdapter> systemInterfaces()
{
    QList<NetworkAdapter> adapters;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        NetworkAdapter adapter;
        adapter.valid = iface.isValid();
        adapter.flags = iface.flags();
        adapter.humanReadableName = iface.humanReadableName();
        adapter.hardwareAddress = iface.hardwareAddress();
        const QList<QNetworkAddressEntry> entries = iface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries)
            adapter.addresses.append(entry.ip());
        adapters.append(adapter);
    }
    return adapters;
}

} // namespace

DeviceInfoSources systemDeviceInfoSources()
{
    return DeviceInfoSources{systemInterfaces, zvsys::windowsVersion, zvsys::registryValues,
                             zvsys::isWow64Process};
}

DeviceInfoSources &deviceInfoSources()
{
    // Built from the system sources on first call; tests overwrite members through the returned
    // reference.
    static DeviceInfoSources s_sources = systemDeviceInfoSources();
    return s_sources;
}

QString appVersion()
{
    return QStringLiteral("1.0.0.2");
}

QString buildAid()
{
    // Zero-filled so qstrnlen stops at the first NUL, or at the buffer's end if GetAid fills it.
    char raw[zvsigning::AidBufferSize] = {};
    GetAid(raw);
    const int n = int(qstrnlen(raw, sizeof raw));
    QString aid;
    aid.reserve(n);
    for (int i = 0; i < n; ++i)
        aid.append(QChar(ushort((uchar(raw[i]) ^ i) & 0xff)));
    return aid;
}

QMap<int, QString> macAddressMap()
{
    QMap<int, QString> ranking;
    const QList<NetworkAdapter> adapters = deviceInfoSources().interfaces();
    for (const NetworkAdapter &adapter : adapters) {
        if (!adapter.valid || adapter.flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QHostAddress &address : adapter.addresses) {
            int priority = 10;
            bool isVirtual = false;
            if (address.protocol() != QAbstractSocket::IPv4Protocol || address == QHostAddress(QHostAddress::LocalHost))
                continue;
            const QString name = adapter.humanReadableName;
            // The virtual test comes first: a "VMware" adapter named like Ethernet stays virtual.
            if (name.contains(QLatin1String("Virtual"), Qt::CaseInsensitive)
                || name.contains(QLatin1String("VMware"), Qt::CaseInsensitive)) {
                priority = 9;
                isVirtual = true;
            } else if (name.contains(QStringLiteral("以太网"), Qt::CaseInsensitive)
                       || name.contains(QStringLiteral("本地连接"), Qt::CaseInsensitive)) {
                priority = adapter.flags.testFlag(QNetworkInterface::IsUp) ? 12 : 11;
            }
            const QString mac = adapter.hardwareAddress;
            if (mac.isEmpty())
                continue;
            // QMap keeps one address per priority: a later adapter of equal rank replaces an
            // earlier one, so among several the last enumerated wins.
            ranking.insert(priority, isVirtual ? QLatin1Char('v') + mac : mac);
        }
    }
    return ranking;
}

QString deviceId()
{
    // A found id is returned without reading the adapters again; "invalid-did" triggers a new scan
    // on each call.
    if (!s_deviceId.isEmpty() && s_deviceId != s_invalidDeviceId)
        return s_deviceId;
    const QMap<int, QString> ranking = macAddressMap();
    // last() is the highest priority: with a virtual adapter at 9 and an up Ethernet one at 12,
    // the Ethernet address is chosen.
    s_deviceId = ranking.isEmpty() ? s_invalidDeviceId : ranking.last();
    return s_deviceId;
}

bool isWow64()
{
    return deviceInfoSources().isWow64Process();
}

QString formatDuration(int seconds)
{
    // Minutes are not capped at 59: 3725 seconds gives "62:05", 65 gives "01:05".
    QString minutes = QString::number(seconds / 60);
    QString rest = QString::number(seconds % 60);
    if (minutes.size() == 1)
        minutes.prepend(QLatin1Char('0'));
    if (rest.size() == 1)
        rest.prepend(QLatin1Char('0'));
    return minutes + QLatin1Char(':') + rest;
}

QString windowsVersionName()
{
    switch (deviceInfoSources().windowsVersion()) {
    case 0x0030:
        return QStringLiteral("Windows XP");
    case 0x0040:
        return QStringLiteral("Windows Server 2003");
    case 0x0080:
        return QStringLiteral("Windows Vista");
    case 0x0090:
        return QStringLiteral("Windows 7");
    case 0x00a0:
        return QStringLiteral("Windows 8");
    case 0x00b0:
        return QStringLiteral("Windows 8.1");
    case 0x00c0:
        return QStringLiteral("Windows 10");
    default:
        return QString();
    }
}

QString appPathFromRegistry(const QString &keyName, const QString &exeName)
{
    const QMap<QString, QString> values = deviceInfoSources().registryValues(
        QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + keyName);
    // Either spelling of the value name counts; "path" wins when both are non-empty.
    if (!values.contains(QStringLiteral("path")) && !values.contains(QStringLiteral("Path")))
        return QString();
    QString dir = values.value(QStringLiteral("path"));
    if (dir.isEmpty())
        dir = values.value(QStringLiteral("Path"));
    return dir + QLatin1Char('\\') + exeName;
}

QString installPathFromUninstall(const QString &keyName, const QString &exeName)
{
    // On a WOW64 process the 32-bit view of the Uninstall key is read.
    const QString root = isWow64()
        ? QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\")
        : QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\");
    const QMap<QString, QString> values = deviceInfoSources().registryValues(root + keyName);
    const auto it = values.constFind(QStringLiteral("UninstallString"));
    if (it == values.constEnd())
        return QString();
    const QFileInfo uninstaller(*it);
    // The value must be exactly the path of an existing file; anything else gives an empty result.
    if (!uninstaller.isFile())
        return QString();
    // The executable is looked for beside the uninstaller, joined with "/".
    return uninstaller.absolutePath() + QLatin1Char('/') + exeName;
}
