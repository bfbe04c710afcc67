/*
 * Tests GraphicsCardInfo against a fake sysfs tree and a small PCI ID file, both built in a
 * temporary directory that ZV_SYSFS_ROOT and ZV_PCI_IDS point to. init gives each test a fresh
 * directory holding only the ID file. writeTree then adds the device folders, which are reached
 * through bus/pci/devices links and, where a driver is set, linked on to driver and module
 * folders. The tests read count, name and driverVersion back and check order, which functions are
 * kept, name lookup and the version fallback.
 */
#include "graphicscardinfo.h"

#include <QtTest>

// One PCI function of a fixture sysfs tree.
struct PciDevice
{
    QString address;
    QString pciClass;
    QString vendor;
    QString device;
    QString driver;        // empty: no driver bound
    QString moduleVersion; // empty: no "version" (a built-in driver)
};
using PciDevices = QList<PciDevice>;
using Cards = QList<QPair<QString, QString>>;
Q_DECLARE_METATYPE(PciDevices)
Q_DECLARE_METATYPE(Cards)

// The inventory over fixture sysfs trees and an ID file of the test's own.
class tst_GraphicsCardInfo : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void listsDisplayControllers_data();
    void listsDisplayControllers();
    void missingSysfsAndIdFile();
    void outOfRangeIndexGivesEmptyText();

private:
    void writeTree(const PciDevices &devices);
    void write(const QString &path, const QByteArray &content);

    // Reset in every init, so each test and data row starts from an empty tree; the previous
    // directory is deleted with the old object.
    QScopedPointer<QTemporaryDir> m_dir;
};

// Vendor lines start at column zero and device lines are tab-indented under the vendor above them,
// so 5678 and 5679 belong to 1234.
static const char IdFile[] =
    "# vendors, devices\n"
    "1234  Acme Graphics\n"
    "\t5678  Rocket GPU\n"
    "\t5679  Anvil GPU\n"
    "\t0001  Acme Ethernet\n"
    "10de  NVIDIA Corporation\n"
    "\t1c82  GP107 [GeForce GTX 1050 Ti]\n"
    "C 03  Display controller\n";

void tst_GraphicsCardInfo::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    write(QStringLiteral("pci.ids"), IdFile);
    // The variables must be set before any GraphicsCardInfo is built; sys itself exists only once
    // writeTree runs, which missingSysfsAndIdFile relies on.
    qputenv("ZV_SYSFS_ROOT", QFile::encodeName(m_dir->filePath(QStringLiteral("sys"))));
    qputenv("ZV_PCI_IDS", QFile::encodeName(m_dir->filePath(QStringLiteral("pci.ids"))));
}

void tst_GraphicsCardInfo::write(const QString &path, const QByteArray &content)
{
    const QString full = m_dir->filePath(path);
    // Creates every missing parent folder, so nested paths such as
    // sys/devices/pci0000:00/<address>/class can be written in one call.
    QVERIFY(QDir().mkpath(QFileInfo(full).path()));
    QFile file(full);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Laid out as the kernel does: device and driver folders linked to each other and to the module.
void tst_GraphicsCardInfo::writeTree(const PciDevices &devices)
{
    const QString sys = m_dir->filePath(QStringLiteral("sys"));
    QVERIFY(QDir().mkpath(sys + QStringLiteral("/bus/pci/devices")));
    for (const PciDevice &d : devices) {
        // The real folder lives under sys/devices; bus/pci/devices holds only a link to it, which
        // the code under test must follow.
        const QString real = QStringLiteral("sys/devices/pci0000:00/") + d.address;
        write(real + QStringLiteral("/class"), d.pciClass.toLatin1() + '\n');
        write(real + QStringLiteral("/vendor"), d.vendor.toLatin1() + '\n');
        write(real + QStringLiteral("/device"), d.device.toLatin1() + '\n');
        QVERIFY(QFile::link(m_dir->filePath(real), sys + QStringLiteral("/bus/pci/devices/") + d.address));
        if (d.driver.isEmpty())
            continue;
        const QString driverDir = sys + QStringLiteral("/bus/pci/drivers/") + d.driver;
        const QString moduleDir = sys + QStringLiteral("/module/") + d.driver;
        QDir().mkpath(driverDir);
        QDir().mkpath(moduleDir);
        QFile::link(moduleDir, driverDir + QStringLiteral("/module"));
        // The device's driver link leads to bus/pci/drivers/<driver>, whose module link leads to
        // sys/module/<driver>, where any version file is written.
        QVERIFY(QFile::link(driverDir, m_dir->filePath(real + QStringLiteral("/driver"))));
        if (!d.moduleVersion.isEmpty())
            write(QStringLiteral("sys/module/") + d.driver + QStringLiteral("/version"), d.moduleVersion.toLatin1() + '\n');
    }
}

void tst_GraphicsCardInfo::listsDisplayControllers_data()
{
    QTest::addColumn<PciDevices>("devices");
    QTest::addColumn<Cards>("cards");

    const QString kernel = QSysInfo::kernelVersion();
    const PciDevice rocket{"0000:01:00.0", "0x030000", "0x1234", "0x5678", "acmegpu", "2.4.1"};
    // Its address 0000:00:02.0 sorts before rocket's 0000:01:00.0, so row one expects it first
    // although it is listed second.
    const PciDevice nvidia{"0000:00:02.0", "0x030200", "0x10de", "0x1c82", "nvidia", "535.104.05"};
    const PciDevice builtIn{"0000:03:00.0", "0x038000", "0x1234", "0x5679", "simplegpu", ""};

    QTest::newRow("two controllers in address order")
        << PciDevices{rocket, nvidia}
        << Cards{{"NVIDIA Corporation GP107 [GeForce GTX 1050 Ti]", "535.104.05"},
                 {"Acme Graphics Rocket GPU", "2.4.1"}};
    QTest::newRow("built-in driver gives the kernel release")
        << PciDevices{builtIn} << Cards{{"Acme Graphics Anvil GPU", kernel}};
    // The five-digit domain is listed first yet expected last.
    QTest::newRow("wider domain sorts after")
        << PciDevices{{"10000:00:00.0", "0x030000", "0x1234", "0x5679", "simplegpu", ""}, rocket}
        << Cards{{"Acme Graphics Rocket GPU", "2.4.1"}, {"Acme Graphics Anvil GPU", kernel}};
    // Listed first, it would be index 0; because it is dropped, rocket takes index 0.
    QTest::newRow("controller without driver skipped, the next takes its index")
        << PciDevices{{"0000:00:01.0", "0x030000", "0x1234", "0x5679", "", ""}, rocket}
        << Cards{{"Acme Graphics Rocket GPU", "2.4.1"}};
    // 9999 has no line under vendor 1234, and the expected name is empty rather than the vendor
    // name alone.
    QTest::newRow("unknown device keeps an empty name")
        << PciDevices{{"0000:00:03.0", "0x030000", "0x1234", "0x9999", "acmegpu", "2.4.1"}}
        << Cards{{"", "2.4.1"}};
    // Its class starts with 0x02, while every kept function has a 0x03 class.
    QTest::newRow("network controller ignored")
        << PciDevices{{"0000:00:04.0", "0x020000", "0x1234", "0x0001", "acmenet", "1.0"}, rocket}
        << Cards{{"Acme Graphics Rocket GPU", "2.4.1"}};
    QTest::newRow("no controller") << PciDevices{} << Cards{};
}

void tst_GraphicsCardInfo::listsDisplayControllers()
{
    QFETCH(PciDevices, devices);
    QFETCH(Cards, cards);
    writeTree(devices);

    GraphicsCardInfo info(nullptr);
    Cards found;
    // Collecting pairs makes the comparison cover both the order and the count.
    for (int i = 0; i < info.count(); ++i)
        found.append(qMakePair(info.name(i), info.driverVersion(i)));
    QCOMPARE(found, cards);
}

void tst_GraphicsCardInfo::missingSysfsAndIdFile()
{
    // No sysfs tree at all: nothing listed.
    {
        // init wrote no sys folder, so the sysfs root names a path that does not exist.
        GraphicsCardInfo info(nullptr);
        QCOMPARE(info.count(), 0);
    }
    // A damaged ID file is logged; it and a missing one leave the names empty, the rest listed.
    writeTree({{"0000:01:00.0", "0x030000", "0x1234", "0x5678", "acmegpu", "2.4.1"}});
    for (bool damaged : {true, false}) {
        if (damaged) {
            write(QStringLiteral("pci.ids"), "1234  Acme Graphics\nzz nonsense\n");
            // ignoreMessage also makes the test fail if this warning is never emitted.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^PCI ID database: .*line 2")));
        } else {
            QVERIFY(QFile::remove(m_dir->filePath(QStringLiteral("pci.ids"))));
        }
        GraphicsCardInfo info(nullptr);
        QCOMPARE(info.count(), 1);
        // In the damaged pass the valid first line is not used: the name stays empty.
        QCOMPARE(info.name(0), QString());
        QCOMPARE(info.driverVersion(0), QStringLiteral("2.4.1"));
    }
}

void tst_GraphicsCardInfo::outOfRangeIndexGivesEmptyText()
{
    writeTree({{"0000:01:00.0", "0x030000", "0x1234", "0x5678", "acmegpu", "2.4.1"}});
    GraphicsCardInfo info(nullptr);
    QCOMPARE(info.count(), 1);
    // Covers a negative index, the first index past the end, and one far beyond it.
    for (int i : {-1, info.count(), 1000}) {
        QCOMPARE(info.name(i), QString());
        QCOMPARE(info.driverVersion(i), QString());
    }
    // A valid index still answers normally after the out-of-range calls.
    QCOMPARE(info.name(0), QStringLiteral("Acme Graphics Rocket GPU"));
}

QTEST_GUILESS_MAIN(tst_GraphicsCardInfo)
#include "tst_graphicscardinfo.moc"
