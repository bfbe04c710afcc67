#pragma once

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QNetworkInterface>
#include <QString>

#include <functional>

// Identity and version that requests and reports carry, and system look-ups kept for callers
// outside the service. Main thread only.

QString appVersion();
// The signing library's raw aid, each byte combined with its position by exclusive or.
QString buildAid();
// Hardware address of the best-ranked IPv4 adapter ("v" in front for a virtual one), or
// "invalid-did". A found address is kept for the life of the process; "invalid-did" is not.
QString deviceId();
// Priority (9 virtual, 10 other, 11 Ethernet/local connection down, 12 up) to hardware address.
QMap<int, QString> macAddressMap();

bool isWow64();
QString formatDuration(int seconds);
QString windowsVersionName();
QString appPathFromRegistry(const QString &keyName, const QString &exeName);
QString installPathFromUninstall(const QString &keyName, const QString &exeName);

// What the ranking reads of one network interface.
struct NetworkAdapter
{
    bool valid = false;
    QNetworkInterface::InterfaceFlags flags;
    QString humanReadableName;
    QString hardwareAddress;
    QList<QHostAddress> addresses;
};

// Where the helpers above read the machine. They start out pointed at QNetworkInterface and the
// system layer; tests replace them.
struct DeviceInfoSources
{
    std::function<QList<NetworkAdapter>()> interfaces;
    std::function<int()> windowsVersion;
    std::function<QMap<QString, QString>(const QString &key)> registryValues;
    std::function<bool()> isWow64Process;
};

DeviceInfoSources &deviceInfoSources();
DeviceInfoSources systemDeviceInfoSources();
