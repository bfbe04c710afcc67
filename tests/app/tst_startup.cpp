#include "desktopclient.h"
#include "serviceprocess.h"

#include <QtTest>

// The built service, started as a process the way a desktop session starts it.
class tst_Startup : public QObject
{
    Q_OBJECT
private slots:
    void secondInstanceExitsAtOnce();
    void killedInstanceDoesNotBlockNextStart();
    void startsWithAnyCommandLine_data();
    void startsWithAnyCommandLine();
    void logsWhereTheWorkingDirectoryConfigurationSays();
    void showsTheCardWithoutADisplay();
};

void tst_Startup::secondInstanceExitsAtOnce()
{
    ServiceProcess first;
    QVERIFY(first.start());
    QVERIFY(first.waitUntilRunning());

    ServiceProcess second;
    QVERIFY(second.start());
    QVERIFY(second.process().waitForFinished(5000));
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process().exitCode(), 0);
    // Without a crash-report host the install is refused and says so; the second start leaves
    // before crash reporting.
    QTRY_VERIFY(first.output().contains("crInstall error - "));
    QVERIFY2(!second.output().contains("crInstall"), second.output().constData());

    QCOMPARE(first.process().state(), QProcess::Running);
    QVERIFY(first.stop());
    QCOMPARE(first.process().exitCode(), 0);
}

void tst_Startup::killedInstanceDoesNotBlockNextStart()
{
    ServiceProcess service;
    QVERIFY(service.start());
    QVERIFY(service.waitUntilRunning());
    service.kill();
    QCOMPARE(service.process().exitStatus(), QProcess::CrashExit);

    ServiceProcess next;
    QVERIFY(next.start());
    QVERIFY(next.waitUntilRunning());
    QVERIFY(next.stop());
}

void tst_Startup::startsWithAnyCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("none") << QStringList{};
    QTest::newRow("--env live") << QStringList{"--env", "live"};
    QTest::newRow("-env=trunk") << QStringList{"-env=trunk"};
    QTest::newRow("-env release") << QStringList{"-env", "release"};
    QTest::newRow("--env=") << QStringList{"--env="};
    QTest::newRow("env without value") << QStringList{"--env"};
    QTest::newRow("unknown option") << QStringList{"--bogus", "x"};
    QTest::newRow("flag a") << QStringList{"-a"};
}

void tst_Startup::startsWithAnyCommandLine()
{
    QFETCH(QStringList, arguments);

    ServiceProcess service;
    QVERIFY(service.start(arguments));
    QVERIFY2(service.waitUntilRunning(), service.output().constData());
    QVERIFY(service.stop());
    QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.process().exitCode(), 0);

    // Without logging_p2p.conf nothing is written to disk.
    QCOMPARE(QDir(service.workingDirectory()).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList());
}

void tst_Startup::logsWhereTheWorkingDirectoryConfigurationSays()
{
    ServiceProcess service;
    QFile conf(QDir(service.workingDirectory()).filePath(QStringLiteral("logging_p2p.conf")));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    // Only the file name is given: the format and everything else come from the library defaults.
    conf.write("* GLOBAL:\n    FILENAME = \"logs/service.log\"\n");
    conf.close();

    QVERIFY(service.start());
    QVERIFY(service.waitUntilRunning());
    QVERIFY(service.stop());

    QFile log(QDir(service.workingDirectory()).filePath(QStringLiteral("logs/service.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // "xp2p" is never registered: it exists because loggers are created on first use.
    QVERIFY2(text.contains(" INFO [xp2p] "), text.constData());
    QVERIFY2(text.contains(" INFO [default] "), text.constData());
}


// Without a display (Qt's offscreen platform, as in the test runner) the card is drawn in
// software; Qt Quick would otherwise abort the service for want of an OpenGL context.
void tst_Startup::showsTheCardWithoutADisplay()
{
    QCOMPARE(qgetenv("QT_QPA_PLATFORM"), QByteArray("offscreen"));
    ServiceProcess service;
    QVERIFY(service.start());
    QVERIFY(service.waitUntilRunning());

    DesktopClient client;
    QVERIFY(client.connectToService());
    client.clientStatus(QStringLiteral("1234"), QStringLiteral("http://127.0.0.1:1/a.png"), QStringLiteral("Nick"));
    QTRY_VERIFY(service.output().contains("has Received Client Status 1234"));
    // The card is shown after the log line; a 100 answered afterwards proves the service outlived it.
    client.openP2pStream(QStringLiteral("1"), QString());
    QVERIFY(client.waitForMessage(DesktopClient::P2pStreamResult));
    QCOMPARE(service.process().state(), QProcess::Running);
    QVERIFY(service.stop());
    QCOMPARE(service.process().exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_Startup)
#include "tst_startup.moc"
