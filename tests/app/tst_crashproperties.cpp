/*
 * Checks what a crash report says about the graphics hardware. init builds a fake sysfs tree and
 * PCI ID file in a fresh temporary folder, and records the renderer and version that the OpenGL
 * probe finds on this display. Each test then points a crash host at a local HTTP server, starts
 * the service or the fault child, and lets it crash by a signal or a fault. It then reads the form
 * fields of the one upload. The third test makes the probe hang on a silent display, so the
 * report's OpenGL fields must be present but empty.
 */
#include "fakexdisplay.h"
#include "formfields.h"
#include "httptestserver.h"
#include "openglchecker.h"
#include "serviceprocess.h"

#include <glprobe.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {
// The pid of a running OpenGL probe started by the process parent, or 0.
qint64 probeOf(qint64 parent)
{
    // Scans every process folder, because the probe's pid is known only through its parent.
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The command name sits in parentheses and may hold spaces, so fields are split after the
        // last ")". Field 0 is then the state and field 1 the parent pid; "Z" skips zombies that
        // have already ended.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (text.contains("(zv_opengl_probe)") && fields.size() > 1 && fields.at(0) != "Z"
            && fields.at(1).toLongLong() == parent)
            return entry.toLongLong();
    }
    return 0;
}
} // namespace

// What the start-up's graphics inventory and OpenGL probe put into a crash report.
class tst_CrashProperties : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void serviceKilledBySegvReportsCardsAndRenderer();
    void faultOutsideGuardIsReported();
    void hangingProbeLeavesThePropertiesEmpty();

private:
    void writeFixture();

    // Recreated in each init, so every test gets its own fixture and cache folder.
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_renderer;
    QString m_version;
};

void tst_CrashProperties::init()
{
    // init runs before each test, so every test fails here when no X display is set.
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "needs an X display");
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    writeFixture();

    // What the probe finds on this display; the service must report the same.
    zvgl::setProbeProgram(ZV_OPENGL_PROBE_EXE);
    // Runs the probe program set above on the test's own display; the service must report the same
    // renderer.
    OpenGLChecker checker(nullptr);
    QVERIFY(checker.waitForFinished());
    m_renderer = checker.renderer();
    m_version = checker.version();
    // An empty renderer would make the renderer comparisons below match a report that says
    // nothing.
    QVERIFY(!m_renderer.isEmpty());
}

// Two display controllers with their modules, and the ID file that names them.
void tst_CrashProperties::writeFixture()
{
    // Creates the parent folders first, because the sysfs paths below are several levels deep.
    auto write = [this](const QString &path, const QByteArray &content) {
        const QString full = m_dir->filePath(path);
        QDir().mkpath(QFileInfo(full).path());
        QFile file(full);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    };
    // Vendor lines start a block and tab-indented lines name its devices, so 5678 reads as "Acme
    // Graphics Rocket GPU".
    write(QStringLiteral("pci.ids"), "1234  Acme Graphics\n\t5678  Rocket GPU\n\t5679  Anvil GPU\n");
    const QString sys = m_dir->filePath(QStringLiteral("sys"));
    // Listed against address order: 0000:00:02.0 (rocket) must come first in the report, before
    // 0000:01:00.0 (anvil).
    const struct { const char *address, *device, *driver, *version; } cards[] = {
        {"0000:01:00.0", "0x5679", "anvil", "7.1"},
        {"0000:00:02.0", "0x5678", "rocket", "2.4.1"},
    };
    for (const auto &card : cards) {
        const QString dir = sys + QStringLiteral("/bus/pci/devices/") + QLatin1String(card.address);
        // Class 0x030000 is a VGA-compatible display controller.
        write(QStringLiteral("sys/bus/pci/devices/%1/class").arg(QLatin1String(card.address)), "0x030000\n");
        write(QStringLiteral("sys/bus/pci/devices/%1/vendor").arg(QLatin1String(card.address)), "0x1234\n");
        write(QStringLiteral("sys/bus/pci/devices/%1/device").arg(QLatin1String(card.address)),
              QByteArray(card.device) + '\n');
        write(QStringLiteral("sys/module/%1/version").arg(QLatin1String(card.driver)), QByteArray(card.version) + '\n');
        const QString driverDir = sys + QStringLiteral("/bus/pci/drivers/") + QLatin1String(card.driver);
        QDir().mkpath(driverDir);
        // Links device/driver to the driver folder and the driver's module to sys/module, so the
        // version is reached through device/driver/module/version.
        QVERIFY(QFile::link(sys + QStringLiteral("/module/") + QLatin1String(card.driver), driverDir + QStringLiteral("/module")));
        QVERIFY(QFile::link(driverDir, dir + QStringLiteral("/driver")));
    }
}

void tst_CrashProperties::serviceKilledBySegvReportsCardsAndRenderer()
{
    HttpTestServer server;
    server.setResponse(200, "ok", "text/plain");
    QVERIFY(server.start());
    QSignalSpy received(&server, SIGNAL(requestReceived(HttpTestRequest)));

    ServiceProcess service;
    // Points the crash host at the local server, so the report upload lands there.
    service.setDeployIni(QStringLiteral("[Crash]\nhost=127.0.0.1:%1\n").arg(server.serverPort()));
    service.setEnvironmentValue(QStringLiteral("XDG_CACHE_HOME"), m_dir->filePath(QStringLiteral("cache")));
    // Points the service at the fixture instead of the machine's real hardware.
    service.setEnvironmentValue(QStringLiteral("ZV_SYSFS_ROOT"), m_dir->filePath(QStringLiteral("sys")));
    service.setEnvironmentValue(QStringLiteral("ZV_PCI_IDS"), m_dir->filePath(QStringLiteral("pci.ids")));
    QVERIFY(service.start());
    QVERIFY(service.waitUntilRunning());
    QTRY_VERIFY_WITH_TIMEOUT(serviceListens(), 10000);
    // Waits until the renderer is logged, so the kill comes after the properties are attached.
    QTRY_VERIFY_WITH_TIMEOUT(service.output().contains("OpenGL renderer \"" + m_renderer.toUtf8()), 10000);
    ::kill(pid_t(service.process().processId()), SIGSEGV);
    QVERIFY(service.process().waitForFinished(10000));
    QCOMPARE(service.process().exitCode(), SIGSEGV);
    // The probe wrote nothing: every set-up step succeeded.
    QVERIFY2(!service.output().contains("OpenGLChecker"), service.output().constData());

    // Exactly one upload within 20 s.
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 20000);
    const QMap<QByteArray, QByteArray> fields = formFields(server.requests().first());
    QCOMPARE(fields.value("appname"), QByteArray("zv_service"));
    QCOMPARE(fields.value("CurrentCard"), m_renderer.toUtf8());
    QCOMPARE(fields.value("CurrentDriver"), m_version.toUtf8());
    // In address order, the second with the suffix 2.
    QCOMPARE(fields.value("GraphicsCard"), QByteArray("Acme Graphics Rocket GPU"));
    QCOMPARE(fields.value("GraphicsDriver"), QByteArray("2.4.1"));
    QCOMPARE(fields.value("GraphicsCard2"), QByteArray("Acme Graphics Anvil GPU"));
    QCOMPARE(fields.value("GraphicsDriver2"), QByteArray("7.1"));
    // Only the two fixture cards are reported.
    QVERIFY(!fields.contains("GraphicsCard3"));
}

void tst_CrashProperties::faultOutsideGuardIsReported()
{
    HttpTestServer server;
    server.setResponse(200, "ok", "text/plain");
    QVERIFY(server.start());
    QSignalSpy received(&server, SIGNAL(requestReceived(HttpTestRequest)));

    const QString ini = m_dir->filePath(QStringLiteral("deploy.ini"));
    QFile file(ini);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Written by hand because the child is started directly, with ZV_DEPLOY_INI naming this file.
    file.write(QStringLiteral("[Crash]\nhost=127.0.0.1:%1\n").arg(server.serverPort()).toUtf8());
    file.close();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZV_DEPLOY_INI"), ini);
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir->filePath(QStringLiteral("cache")));
    child.setProcessEnvironment(env);
    // Lets the child's own output show in the test log.
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QStringLiteral(FAULT_CHILD), QStringList());
    QVERIFY(child.waitForFinished(30000));
    // Exit code 3 would mean the guarded fault did not come back.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), SIGSEGV);

    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 20000);
    const QMap<QByteArray, QByteArray> fields = formFields(server.requests().first());
    QCOMPARE(fields.value("appname"), QByteArray("zv_faultchild"));
    // 11 is SIGSEGV on Linux; the report names the signal of the unguarded fault.
    QVERIFY(fields.value("crashreport").contains("\nsignal=11 SIGSEGV\n"));
    QCOMPARE(fields.value("CurrentCard"), m_renderer.toUtf8());
}

// A probe whose display never answers: the service listens while it hangs, and a crash then
// carries empty OpenGL properties and takes the probe with it.
void tst_CrashProperties::hangingProbeLeavesThePropertiesEmpty()
{
    HttpTestServer server;
    server.setResponse(200, "ok", "text/plain");
    QVERIFY(server.start());
    QSignalSpy received(&server, SIGNAL(requestReceived(HttpTestRequest)));
    // A display that accepts the probe's connection but never answers, so the probe hangs.
    FakeXDisplay silent(FakeXDisplay::Silent);
    QVERIFY(silent.listen());

    ServiceProcess service;
    service.setDeployIni(QStringLiteral("[Crash]\nhost=127.0.0.1:%1\n").arg(server.serverPort()));
    service.setEnvironmentValue(QStringLiteral("XDG_CACHE_HOME"), m_dir->filePath(QStringLiteral("cache")));
    // The offscreen platform keeps the service's own windows off the silent display; only the
    // probe meets it.
    service.setEnvironmentValue(QStringLiteral("DISPLAY"), QString::fromLatin1(silent.display()));
    service.setEnvironmentValue(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QVERIFY(service.start());
    QTRY_VERIFY_WITH_TIMEOUT(serviceListens(), 10000);
    // The probe starts once the event loop runs, after the socket listens.
    qint64 probe = 0;
    // The assignment keeps the pid found for the check that the probe goes away.
    QTRY_VERIFY_WITH_TIMEOUT((probe = probeOf(service.process().processId())) > 0, 10000);
    ::kill(pid_t(service.process().processId()), SIGSEGV);
    QVERIFY(service.process().waitForFinished(10000));
    QCOMPARE(service.process().exitCode(), SIGSEGV);
    // The probe must not outlive the crashed service.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/%1").arg(probe)), 10000);

    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 20000);
    const QMap<QByteArray, QByteArray> fields = formFields(server.requests().first());
    // The fields must be present with empty values, not left out.
    QVERIFY(fields.contains("CurrentCard"));
    QCOMPARE(fields.value("CurrentCard"), QByteArray());
    QVERIFY(fields.contains("CurrentDriver"));
    QCOMPARE(fields.value("CurrentDriver"), QByteArray());
}

// The test needs no GUI application; it only starts processes and serves HTTP.
QTEST_GUILESS_MAIN(tst_CrashProperties)
#include "tst_crashproperties.moc"
