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
    void idleThreadsSetNoDeadline_data();
    void idleThreadsSetNoDeadline();
};

namespace {

// Whether a thread blocked in this system call wakes by itself at some time (x86-64 numbers).
bool waitHasDeadline(const QByteArray &syscall)
{
    const QList<QByteArray> f = syscall.split(' ');
    if (f.size() < 7)
        return false;
    auto arg = [&f](int i) { return f.at(i).toULongLong(nullptr, 16); };
    switch (f.at(0).toInt()) {
    case 7: // poll(fds, nfds, timeout ms)
        return int(arg(3)) >= 0;
    case 232: // epoll_wait(epfd, events, maxevents, timeout ms)
    case 281: // epoll_pwait
        return int(arg(4)) >= 0;
    case 271: // ppoll(fds, nfds, timeout, sigmask)
        return arg(3) != 0;
    case 202: // futex(address, op, value, timeout, ...)
        return arg(4) != 0;
    case 23:  // select(n, read, write, except, timeout)
    case 270: // pselect6
        return arg(5) != 0;
    case 35:  // nanosleep
    case 230: // clock_nanosleep
        return true;
    default:
        return false;
    }
}

// The threads of process pid, other than the update-log uploader in its pause, that wait with a
// deadline, as "name: system call and arguments"; false while any thread runs.
bool threadsWithDeadline(qint64 pid, QStringList *woken)
{
    woken->clear();
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        QFile syscall(tasks.filePath(tid + QStringLiteral("/syscall")));
        if (!comm.open(QIODevice::ReadOnly) || !syscall.open(QIODevice::ReadOnly))
            return false;
        const QString name = QString::fromUtf8(comm.readAll().trimmed()); // cut at 15 characters
        const QByteArray call = syscall.readAll().trimmed();
        if (call == "running")
            return false;
        if (name != QLatin1String("UpdateLogUpload") && waitHasDeadline(call))
            woken->append(name + QLatin1String(": ") + QString::fromLatin1(call));
    }
    return true;
}

} // namespace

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

void tst_Startup::idleThreadsSetNoDeadline_data()
{
    QTest::addColumn<QString>("excludeGenericBearer"); // the user's value; null: not set
    QTest::addColumn<bool>("idle");

    QTest::newRow("variable not set") << QString() << true;
    // The user's own value decides: 0 keeps Qt's generic engine, which polls the interfaces.
    QTest::newRow("user keeps the generic engine") << QStringLiteral("0") << false;
}

// An idle service has nothing to do until a client, the update-log switch or the statistics job
// needs it: besides the update-log uploader's pause, no thread of it waits with a deadline, also
// once its network managers have sent a request.
void tst_Startup::idleThreadsSetNoDeadline()
{
    QFETCH(QString, excludeGenericBearer);
    QFETCH(bool, idle);

    qunsetenv("QT_EXCLUDE_GENERIC_BEARER");
    ServiceProcess service;
    if (!excludeGenericBearer.isNull())
        service.setEnvironmentValue(QStringLiteral("QT_EXCLUDE_GENERIC_BEARER"), excludeGenericBearer);
    // One upload, to an address where no server listens.
    service.setDeployIni(QStringLiteral("[Upload]\nhost=127.0.0.2\n"));
    QFile switchFile(QDir(service.workingDirectory()).filePath(QStringLiteral("temp.ini")));
    QVERIFY(switchFile.open(QIODevice::WriteOnly));
    switchFile.write("[updateLog]\nonoff=1\n");
    switchFile.close();
    QVERIFY(service.start());
    QVERIFY(service.waitUntilRunning());
    QTRY_VERIFY_WITH_TIMEOUT(service.output().contains("\nfail\n"), 30000);

    const qint64 pid = service.process().processId();
    QStringList woken;
    if (idle) {
        QTRY_VERIFY2(threadsWithDeadline(pid, &woken) && woken.isEmpty(), qPrintable(woken.join("; ")));
    } else {
        QTRY_VERIFY2(threadsWithDeadline(pid, &woken) && woken.join(' ').contains("Qt bearer threa"),
                     qPrintable(woken.join("; ")));
    }
    QVERIFY(service.stop());
}

QTEST_GUILESS_MAIN(tst_Startup)
#include "tst_startup.moc"
