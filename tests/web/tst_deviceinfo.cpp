/*
 * Checks the device-information functions against fake data sources. Each test swaps one hook in
 * the shared deviceInfoSources() table for a lambda, such as the adapter list, the version number,
 * the registry reader or the WOW64 check. It then calls the function under test and compares the
 * result. cleanup() puts the system hooks back after every test. The aid rows instead write a
 * deploy.ini in a temporary folder, which the ZV_DEPLOY_INI variable set in initTestCase() points
 * to. The last test runs on the restored system hooks and expects every Windows lookup to come
 * back empty or false on the machine running the tests.
 */
#include "deviceinfo.h"

#include <QTemporaryDir>
#include <QtTest>

// Lets QTest carry NetworkAdapter values, and lists of them, in data-driven columns.
Q_DECLARE_METATYPE(NetworkAdapter)
using Ranking = QMap<int, QString>;
using QStringMap = QMap<QString, QString>;

namespace {

// Builds a valid, running adapter for the ranking rows. Its default single IPv4 address already
// qualifies it for the map, so rows pass other addresses only to show which ones rule an adapter
// out. The up flag only adds IsUp, and the rows with down adapters show they still get ranked.
NetworkAdapter adapter(const QString &name, const QString &mac, bool up = true,
                       const QList<QHostAddress> &addresses = {QHostAddress(QStringLiteral("192.168.1.20"))})
{
    NetworkAdapter a;
    a.valid = true;
    a.flags = QNetworkInterface::IsRunning;
    if (up)
        a.flags |= QNetworkInterface::IsUp;
    a.humanReadableName = name;
    a.hardwareAddress = mac;
    a.addresses = addresses;
    return a;
}

} // namespace

// Slots run in the order declared, with cleanup() after each one.
class tst_DeviceInfo : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void appVersionIsFixed();
    void aidFromRawBytes_data();
    void aidFromRawBytes();
    void ranking_data();
    void ranking();
    void deviceIdIsKeptOnceFound();
    void formatDuration_data();
    void formatDuration();
    void windowsVersionName_data();
    void windowsVersionName();
    void appPathFromRegistry_data();
    void appPathFromRegistry();
    void installPathFromUninstall_data();
    void installPathFromUninstall();
    void nothingThereOnThisSystem();

private:
    void writeDeploy(const QByteArray &signingGroup);

    // Holds deploy.ini for the whole run; the folder and its file are removed when the test object
    // is destroyed.
    QTemporaryDir m_dir;
};

void tst_DeviceInfo::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Points the deploy-file lookup at a file that does not exist yet; writeDeploy() creates it
    // for each aid row.
    qputenv("ZV_DEPLOY_INI", m_dir.filePath("deploy.ini").toLocal8Bit());
}

void tst_DeviceInfo::cleanup()
{
    // Restores the real sources after every test. Several tests install lambdas that capture their
    // own locals by reference, and those would dangle once the test returns.
    deviceInfoSources() = systemDeviceInfoSources();
}

void tst_DeviceInfo::writeDeploy(const QByteArray &signingGroup)
{
    QFile file(m_dir.filePath("deploy.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Truncate keeps a shorter row from inheriting bytes of the previous one. The group header is
    // always written, so the "missing" row yields a Signing group with no rawAid key.
    file.write("[Signing]\n" + signingGroup);
}

void tst_DeviceInfo::appVersionIsFixed()
{
    QCOMPARE(appVersion(), QStringLiteral("1.0.0.2"));
}

void tst_DeviceInfo::aidFromRawBytes_data()
{
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<QString>("aid");

    QTest::newRow("missing") << QByteArray() << QString();
    QTest::newRow("empty") << QByteArray("rawAid=\n") << QString();
    // Each byte is combined with its position: a^0, b^1, c^2.
    QTest::newRow("ascii") << QByteArray("rawAid=abc\n") << QStringLiteral("aca");
    // Bytes above 127 become Latin-1 characters: C3^0, A9^1.
    QTest::newRow("utf-8 bytes") << QByteArray("rawAid=\xc3\xa9\n") << QString::fromLatin1("\xc3\xa8");
    // "A" (65) at position 65 gives the character of code 0, which stays in the text.
    QTest::newRow("longer than 254 bytes")
        << QByteArray("rawAid=" + QByteArray(300, 'p') + "\n")
        << [] {
               // Only the first 254 of the 300 bytes are used. 'p' is 112, so index 0 gives 'p',
               // index 1 gives 'q', and index 112 gives a code-0 character that stays in the
               // expected text.
               QString expected;
               for (int i = 0; i < 254; ++i)
                   expected.append(QChar(ushort('p' ^ i)));
               return expected;
           }();
    QTest::newRow("byte equal to its position")
        << QByteArray("rawAid=" + QByteArray(65, 'p') + "A\n")
        << [] {
               // The 65 'p' bytes fill indexes 0 to 64, so the 'A' lands at index 65.
               QString expected;
               for (int i = 0; i < 65; ++i)
                   expected.append(QChar(ushort('p' ^ i)));
               expected.append(QChar(0));
               return expected;
           }();
}

void tst_DeviceInfo::aidFromRawBytes()
{
    QFETCH(QByteArray, setting);
    QFETCH(QString, aid);

    writeDeploy(setting);
    QCOMPARE(buildAid(), aid);
}

void tst_DeviceInfo::ranking_data()
{
    // The map goes from priority to hardware address. The rows show key 9 for virtual adapters
    // (address prefixed with "v"), 10 for plain names, 11 for 本地连接 and 12 for 以太网, with one entry
    // per key.
    QTest::addColumn<QList<NetworkAdapter>>("adapters");
    QTest::addColumn<Ranking>("ranking");

    QTest::newRow("nothing") << QList<NetworkAdapter>{} << Ranking{};
    // Both adapters appear: the map keeps every qualifying priority, not just the best one.
    QTest::newRow("up 以太网 beats VMware")
        << QList<NetworkAdapter>{adapter("以太网", "AA:00:00:00:00:01"), adapter("VMware Network Adapter VMnet8", "BB:00:00:00:00:02")}
        << Ranking{{9, "vBB:00:00:00:00:02"}, {12, "AA:00:00:00:00:01"}};
    QTest::newRow("only a virtual adapter")
        << QList<NetworkAdapter>{adapter("VirtualBox Host-Only Network", "CC:00:00:00:00:03")}
        << Ranking{{9, "vCC:00:00:00:00:03"}};
    QTest::newRow("virtual in small letters")
        << QList<NetworkAdapter>{adapter("my virtual switch", "CC:00:00:00:00:03")}
        << Ranking{{9, "vCC:00:00:00:00:03"}};
    QTest::newRow("down 本地连接 beats virtual and plain")
        << QList<NetworkAdapter>{adapter("本地连接", "DD:00:00:00:00:04", false), adapter("Hyper-V Virtual Ethernet", "EE:00:00:00:00:05"),
                                 adapter("eth0", "FF:00:00:00:00:06")}
        << Ranking{{9, "vEE:00:00:00:00:05"}, {10, "FF:00:00:00:00:06"}, {11, "DD:00:00:00:00:04"}};
    // A suffix after the name ("以太网 2", "本地连接 3") keeps the ranks 12 and 11.
    QTest::newRow("up 以太网 beats down 本地连接")
        << QList<NetworkAdapter>{adapter("以太网 2", "AA:00:00:00:00:01"), adapter("本地连接 3", "DD:00:00:00:00:04", false)}
        << Ranking{{11, "DD:00:00:00:00:04"}, {12, "AA:00:00:00:00:01"}};
    // The virtual check wins over the 以太网 name, giving 9 rather than 12.
    QTest::newRow("virtual test comes first")
        << QList<NetworkAdapter>{adapter("VMware 以太网", "AA:00:00:00:00:01")}
        << Ranking{{9, "vAA:00:00:00:00:01"}};
    // Both adapters share key 10, so the later one overwrites the earlier.
    QTest::newRow("later of equal priority wins")
        << QList<NetworkAdapter>{adapter("eth0", "AA:00:00:00:00:01"), adapter("eth1", "BB:00:00:00:00:02")}
        << Ranking{{10, "BB:00:00:00:00:02"}};
    // The adapter with no address adds nothing, and the earlier entry at 10 stays.
    QTest::newRow("empty hardware address stores nothing")
        << QList<NetworkAdapter>{adapter("eth0", "FF:00:00:00:00:06"), adapter("以太网", "")}
        << Ranking{{10, "FF:00:00:00:00:06"}};

    NetworkAdapter loopback = adapter("lo", "00:00:00:00:00:00");
    loopback.flags |= QNetworkInterface::IsLoopBack;
    NetworkAdapter invalid = adapter("以太网", "AA:00:00:00:00:01");
    invalid.valid = false;
    QTest::newRow("ipv6 only, loopback, invalid, 127.0.0.1 count for nothing")
        << QList<NetworkAdapter>{adapter("以太网", "AA:00:00:00:00:01", true, {QHostAddress("fe80::1"), QHostAddress("2001:db8::1")}),
                                 loopback, invalid,
                                 adapter("本地连接", "DD:00:00:00:00:04", true, {QHostAddress(QHostAddress::LocalHost)})}
        << Ranking{};
    // Any IPv4 address in the list qualifies the adapter, not only the first address.
    QTest::newRow("an IPv4 entry after an IPv6 one counts")
        << QList<NetworkAdapter>{adapter("以太网", "AA:00:00:00:00:01", true, {QHostAddress("fe80::1"), QHostAddress("10.0.0.2")})}
        << Ranking{{12, "AA:00:00:00:00:01"}};
}

void tst_DeviceInfo::ranking()
{
    QFETCH(QList<NetworkAdapter>, adapters);
    QFETCH(Ranking, ranking);

    // Captures the row's list by value, so the hook stays usable after the row's locals go.
    deviceInfoSources().interfaces = [adapters] { return adapters; };
    QCOMPARE(macAddressMap(), ranking);
}

void tst_DeviceInfo::deviceIdIsKeptOnceFound()
{
    QList<NetworkAdapter> adapters;
    int enumerations = 0;
    // Captures by reference, so reassigning adapters changes what the next call sees, and
    // enumerations counts the lookups.
    deviceInfoSources().interfaces = [&] { ++enumerations; return adapters; };

    QCOMPARE(deviceId(), QStringLiteral("invalid-did"));
    QCOMPARE(deviceId(), QStringLiteral("invalid-did"));
    // A failed lookup is not remembered, so each of the two calls enumerates again.
    QCOMPARE(enumerations, 2);

    adapters = {adapter("VMware Network Adapter", "BB:00:00:00:00:02")};
    QCOMPARE(deviceId(), QStringLiteral("vBB:00:00:00:00:02"));

    adapters = {adapter("以太网", "AA:00:00:00:00:01")};
    // Once an id is found it is kept. A later 以太网 adapter or an empty list is never enumerated, so
    // the count stops at 3.
    QCOMPARE(deviceId(), QStringLiteral("vBB:00:00:00:00:02"));
    adapters.clear();
    QCOMPARE(deviceId(), QStringLiteral("vBB:00:00:00:00:02"));
    QCOMPARE(enumerations, 3);
}

void tst_DeviceInfo::formatDuration_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("text");

    // Durations are written as minutes and seconds, each at least two digits wide. Minutes are
    // never folded into hours, so 3600 gives 60:00 and 6000 gives 100:00.
    QTest::newRow("0") << 0 << "00:00";
    QTest::newRow("9") << 9 << "00:09";
    QTest::newRow("65") << 65 << "01:05";
    QTest::newRow("600") << 600 << "10:00";
    QTest::newRow("3600") << 3600 << "60:00";
    QTest::newRow("6000") << 6000 << "100:00";
}

void tst_DeviceInfo::formatDuration()
{
    QFETCH(int, seconds);
    QFETCH(QString, text);
    QCOMPARE(::formatDuration(seconds), text);
}

void tst_DeviceInfo::windowsVersionName_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("name");

    // Each row pairs a version number with its expected name; 0 and 0x00d0 both fall outside the
    // table and give an empty string.
    QTest::newRow("XP") << 0x0030 << "Windows XP";
    QTest::newRow("2003") << 0x0040 << "Windows Server 2003";
    QTest::newRow("Vista") << 0x0080 << "Windows Vista";
    QTest::newRow("7") << 0x0090 << "Windows 7";
    QTest::newRow("8") << 0x00a0 << "Windows 8";
    QTest::newRow("8.1") << 0x00b0 << "Windows 8.1";
    QTest::newRow("10") << 0x00c0 << "Windows 10";
    QTest::newRow("unknown") << 0x0000 << "";
    QTest::newRow("outside the table") << 0x00d0 << "";
}

void tst_DeviceInfo::windowsVersionName()
{
    QFETCH(int, version);
    QFETCH(QString, name);

    deviceInfoSources().windowsVersion = [version] { return version; };
    QCOMPARE(::windowsVersionName(), name);
}

void tst_DeviceInfo::appPathFromRegistry_data()
{
    QTest::addColumn<QStringMap>("values");
    QTest::addColumn<QString>("result");

    // The lookup tries "path" first and falls back to "Path" when "path" is empty. It ignores
    // other values such as the unnamed default, then appends a backslash and the file name.
    QTest::newRow("no key") << QStringMap{} << "";
    QTest::newRow("other values only") << QStringMap{{"", "C:\\Tools\\x.exe"}} << "";
    QTest::newRow("path") << QStringMap{{"path", "C:\\Tools"}} << "C:\\Tools\\zv_PCClient.exe";
    QTest::newRow("Path") << QStringMap{{"Path", "D:\\Zolva"}} << "D:\\Zolva\\zv_PCClient.exe";
    QTest::newRow("empty path, Path given")
        << QStringMap{{"path", ""}, {"Path", "D:\\Zolva"}} << "D:\\Zolva\\zv_PCClient.exe";
    QTest::newRow("path wins over Path")
        << QStringMap{{"path", "C:\\Tools"}, {"Path", "D:\\Zolva"}} << "C:\\Tools\\zv_PCClient.exe";
}

void tst_DeviceInfo::appPathFromRegistry()
{
    QFETCH(QStringMap, values);
    QFETCH(QString, result);

    QStringList keys;
    // Records each key read, so the test can demand exactly one read of the App Paths key named
    // after the file.
    deviceInfoSources().registryValues = [&](const QString &key) { keys << key; return values; };
    QCOMPARE(::appPathFromRegistry("zv_PCClient.exe", "zv_PCClient.exe"), result);
    QCOMPARE(keys, QStringList{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\zv_PCClient.exe"});
}

void tst_DeviceInfo::installPathFromUninstall_data()
{
    QTest::addColumn<bool>("wow64");
    QTest::addColumn<QString>("uninstaller"); // "<file>" an existing file, "<dir>" a folder
    QTest::addColumn<bool>("found");

    QTest::newRow("native, existing file") << false << "<file>" << true;
    QTest::newRow("wow64, existing file") << true << "<file>" << true;
    QTest::newRow("no UninstallString") << false << QString() << false;
    QTest::newRow("missing file") << false << "/nonexistent/uninst.exe" << false;
    // An existing folder named as the uninstaller does not count; it has to be a file.
    QTest::newRow("a folder") << true << "<dir>" << false;
}

void tst_DeviceInfo::installPathFromUninstall()
{
    QFETCH(bool, wow64);
    QFETCH(QString, uninstaller);
    QFETCH(bool, found);

    QTemporaryDir installDir;
    QVERIFY(installDir.isValid());
    const QString file = installDir.filePath("uninst.exe");
    QFile(file).open(QIODevice::WriteOnly);
    if (uninstaller == "<file>")
        uninstaller = file;
    else if (uninstaller == "<dir>")
        uninstaller = installDir.path();

    QStringList keys;
    deviceInfoSources().isWow64Process = [wow64] { return wow64; };
    deviceInfoSources().registryValues = [&](const QString &key) {
        keys << key;
        // A null uninstaller yields a key that has no UninstallString value.
        return uninstaller.isNull() ? QStringMap{{"DisplayName", "Zolva"}} : QStringMap{{"UninstallString", uninstaller}};
    };

    // Expects the uninstaller's folder joined with "/" and the program name, or an empty string
    // when nothing is found.
    QCOMPARE(::installPathFromUninstall("Zolva", "zv_PCClient.exe"),
             found ? QString(installDir.path() + "/zv_PCClient.exe") : QString());
    // The wow64 flag picks the WOW6432Node branch; either way there is exactly one key read.
    QCOMPARE(keys, QStringList{wow64 ? "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zolva"
                                     : "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zolva"});
}

void tst_DeviceInfo::nothingThereOnThisSystem()
{
    // Runs on the system sources restored by cleanup(), so these results come from the machine
    // running the tests.
    QCOMPARE(isWow64(), false);
    QCOMPARE(::windowsVersionName(), QString());
    QCOMPARE(::appPathFromRegistry("zv_PCClient.exe", "zv_PCClient.exe"), QString());
    QCOMPARE(::installPathFromUninstall("Zolva", "zv_PCClient.exe"), QString());
}

QTEST_GUILESS_MAIN(tst_DeviceInfo)
#include "tst_deviceinfo.moc"
