#include "desktopclient.h"
#include "serviceprocess.h"
#include "unansweredfuse.h"

#include <system.h>

#include <QtTest>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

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
    void threadThatCannotStartIsALoggedFailure_data();
    void threadThatCannotStartIsALoggedFailure();
    void stopEndsAStartUpStuckOnAThread_data();
    void stopEndsAStartUpStuckOnAThread();
    void settingsFileThatIsNoneReadsAsMissing_data();
    void settingsFileThatIsNoneReadsAsMissing();
    void startsWithStandardDescriptorsClosed();
    void stopsWithTheProbeStuckInTheKernel();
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

// Preloads the shim that refuses to start the threads that failing names.
void refuseThreads(ServiceProcess &service, const QString &failing)
{
    service.setEnvironmentValue(QStringLiteral("LD_PRELOAD"), QStringLiteral(THREAD_FAIL_SHIM));
    service.setEnvironmentValue(QStringLiteral("ZV_TEST_FAIL_THREADS"), failing);
    // In a sanitizer build the shim comes before the sanitizer's runtime, which then passes calls on.
    QByteArray asanOptions = qgetenv("ASAN_OPTIONS");
    asanOptions += QByteArray(asanOptions.isEmpty() ? "" : ":") + "verify_asan_link_order=0";
    service.setEnvironmentValue(QStringLiteral("ASAN_OPTIONS"), QString::fromLatin1(asanOptions));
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

void tst_Startup::threadThatCannotStartIsALoggedFailure_data()
{
    QTest::addColumn<QString>("failing"); // what the preloaded shim refuses to start
    QTest::addColumn<bool>("play");
    QTest::addColumn<QByteArray>("logged");

    QTest::newRow("OpenGL probe waiter") << QStringLiteral("std::thread") << false
                                         << QByteArray("was not started (cannot start a thread: ");
    QTest::newRow("statistics thread") << QStringLiteral("ChanPointThread") << false
                                       << QByteArray("statistics thread not started");
    QTest::newRow("update-log uploader") << QStringLiteral("UpdateLogUploader") << false
                                         << QByteArray("update-log uploader thread not started");
    QTest::newRow("relay worker") << QStringLiteral("std::thread@zv_service") << true
                                  << QByteArray("cannot start a relay thread: ");
    QTest::newRow("origin host lookup") << QStringLiteral("std::thread@xp2p-relay") << true
                                        << QByteArray("cannot start the origin host lookup: ");
}

// As at the process limit: a thread that cannot start costs its own piece only; the service
// comes up, says so, answers a play that cannot be relayed, and ends on SIGTERM.
void tst_Startup::threadThatCannotStartIsALoggedFailure()
{
    QFETCH(QString, failing);
    QFETCH(bool, play);
    QFETCH(QByteArray, logged);

    ServiceProcess service;
    refuseThreads(service, failing);
    QVERIFY(service.start());
    QVERIFY2(service.waitUntilRunning(), service.output().constData());

    DesktopClient client;
    QVERIFY2(client.connectToService(), service.output().constData());
    if (play) {
        client.openP2pStream(QStringLiteral("7"), QStringLiteral("http://127.0.0.1:1/live.flv"));
        QVERIFY(client.waitForMessage(DesktopClient::P2pStreamResult));
        const DesktopClient::Message result = client.takeMessage(DesktopClient::P2pStreamResult);
        QCOMPARE(result.fields.value(0).toInt(), 10010005); // the origin-failed event
        QCOMPARE(result.fields.value(1).toString(), QStringLiteral("7"));
    }
    QTRY_VERIFY2(service.output().contains(logged), service.output().constData());

    QVERIFY(service.stop());
    QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.process().exitCode(), 0);
}

void tst_Startup::stopEndsAStartUpStuckOnAThread_data()
{
    QTest::addColumn<QString>("failing");

    // Qt then waits for ever, on the main thread, for a thread that never started: the first two
    // are the network bearers' and the D-Bus connection's, both started before the event loop
    // takes stop requests; the QML loader's, for the reminder window, after it does.
    QTest::newRow("first thread start") << QStringLiteral("#1");
    QTest::newRow("second thread start") << QStringLiteral("#2");
    QTest::newRow("QML loader thread") << QStringLiteral("QQmlThread");
}

// Whatever holds the main thread, a stop ends the process within its last-resort deadline, by the
// stop signal and saying so, and the next start takes the lock.
void tst_Startup::stopEndsAStartUpStuckOnAThread()
{
    QFETCH(QString, failing);

    ServiceProcess service;
    refuseThreads(service, failing);
    QVERIFY(service.start());
    QVERIFY2(service.waitUntilRunning(), service.output().constData());

    QVERIFY2(service.stop(15000), service.output().constData());
    QCOMPARE(service.process().exitStatus(), QProcess::CrashExit);
    QCOMPARE(service.process().exitCode(), SIGTERM);
    QVERIFY2(service.output().contains("zv_service: not stopped 5 s after SIGTERM, ending now\n"),
             service.output().constData());

    ServiceProcess next;
    QVERIFY(next.start());
    QVERIFY(next.waitUntilRunning());
    QVERIFY(next.stop());
    QCOMPARE(next.process().exitCode(), 0);
}

void tst_Startup::settingsFileThatIsNoneReadsAsMissing_data()
{
    QTest::addColumn<QString>("file"); // in the service's own world; "app/" beside the executable
    QTest::addColumn<QString>("kind"); // "FIFO", "1 GiB" (sparse) or "mode 000"
    QTest::addColumn<QString>("logged"); // %1: the file as the service names it

    const struct
    {
        const char *file;
        const char *outcome;
    } files[] = {
        {"deploy.ini", "the deployment settings read as missing"},
        {"work/logging_p2p.conf", "the logging defaults apply"},
        {"app/config.ini", "read as an empty file, not written"},
        {"data/zv_PCClient/config.ini", "read as an empty file, not written"},
        {"work/temp.ini", "read as missing, left as it is"},
    };
    const struct
    {
        const char *kind;
        const char *line;
    } kinds[] = {
        {"FIFO", "%1 is a FIFO, not a regular file: "},
        {"1 GiB", "%1 is larger than 1048576 bytes, too large for a settings file: "},
        {"mode 000", "cannot open %1: Permission denied: "},
    };
    for (const auto &k : kinds) {
        for (const auto &f : files) {
            QTest::addRow("%s %s", f.file, k.kind) << QString::fromLatin1(f.file) << QString::fromLatin1(k.kind)
                                                   << QLatin1String(k.line) + QLatin1String(f.outcome);
        }
    }
}

// What is no settings file (a FIFO, a sparse or runaway file, one that cannot be read) is taken
// for a missing one: never waited on, never read into memory. The service comes up, says so once,
// leaves the file as it is and ends on SIGTERM.
void tst_Startup::settingsFileThatIsNoneReadsAsMissing()
{
    QFETCH(QString, file);
    QFETCH(QString, kind);
    QFETCH(QString, logged);

    ServiceProcess service;
    QVERIFY(service.useOwnWorld(false));
    const QString path = service.path(file);
    // logging_p2p.conf is opened in the working directory as it is named.
    const QByteArray line = logged.arg(file.endsWith(QLatin1String("logging_p2p.conf")) ? QFileInfo(path).fileName() : path).toUtf8();
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    if (kind == QLatin1String("FIFO")) {
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    } else {
        QFile sparse(path);
        QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(kind == QLatin1String("1 GiB") ? qint64(1) << 30 : 10));
        sparse.close();
        if (kind == QLatin1String("mode 000"))
            QVERIFY(QFile::setPermissions(path, QFile::Permissions()));
    }
    if (file == QLatin1String("deploy.ini"))
        service.setEnvironmentValue(QStringLiteral("ZV_DEPLOY_INI"), path);
    QString executable = ServiceProcess::executable();
    if (file.startsWith(QLatin1String("app/"))) {
        // The service's own config.ini lies beside the executable: a copy in a folder of its own.
        QVERIFY(service.useCopyIn(QStringLiteral("app")));
        executable = service.path(QStringLiteral("app/zv_service"));
    }
    QStringList arguments;
    if (kind == QLatin1String("mode 000") && ::geteuid() == 0) {
        // Root reads a file of mode 000: the service runs without the capabilities that let it.
        const QStringList dropped{QStringLiteral("--bounding-set=-dac_override,-dac_read_search")};
        if (QProcess::execute(QStringLiteral("setpriv"), dropped + QStringList{QStringLiteral("true")}) != 0)
            QSKIP("running as root, and setpriv cannot drop the capability to read any file");
        service.setExecutable(QStringLiteral("setpriv"));
        arguments = dropped + QStringList{executable};
    }

    QVERIFY(service.start(arguments));
    QVERIFY2(service.waitUntilListening(5000), service.output().constData());
    QTRY_VERIFY2(service.output().contains(line), service.output().constData());
    QFile status(QStringLiteral("/proc/%1/status").arg(service.processId()));
    QVERIFY(status.open(QIODevice::ReadOnly));
    const QByteArray text = status.readAll();
    const int at = text.indexOf("VmHWM:");
    QVERIFY(at >= 0);
    const QByteArray peak = text.mid(at, text.indexOf('\n', at) - at);
    QVERIFY2(peak.mid(6).trimmed().split(' ').value(0).toLongLong() < 150 * 1024, peak.constData()); // kB

    QVERIFY(service.stop(3000));
    QCOMPARE(service.process().exitCode(), 0);
    QCOMPARE(service.output().count(line), 1);
    struct stat st {};
    QVERIFY(::lstat(QFile::encodeName(path).constData(), &st) == 0);
    if (kind == QLatin1String("FIFO"))
        QVERIFY(S_ISFIFO(st.st_mode));
    else if (kind == QLatin1String("1 GiB"))
        QCOMPARE(qint64(st.st_size), qint64(1) << 30);
    else
        QCOMPARE(st.st_mode & 07777, 0u);
}

// Some launchers start their children with 0-2 closed: they get /dev/null, so that neither the
// lock file nor anything else opened later receives what is written to standard output or error.
void tst_Startup::startsWithStandardDescriptorsClosed()
{
    ServiceProcess service;
    service.setExecutable(QStringLiteral("/bin/sh"));
    QVERIFY(service.start({QStringLiteral("-c"), QStringLiteral("exec 0<&- 1>&- 2>&- \"$0\""),
                           ServiceProcess::executable()}));
    QVERIFY(service.waitUntilRunning());

    DesktopClient client;
    QVERIFY(client.connectToService());
    // Logged on standard output; Qt's warnings go to standard error.
    client.clientStatus(QStringLiteral("1234"), QStringLiteral("http://127.0.0.1:1/a.png"), QStringLiteral("Nick"));
    client.openP2pStream(QStringLiteral("1"), QString());
    QVERIFY(client.waitForMessage(DesktopClient::P2pStreamResult));

    for (int fd = 0; fd <= 2; ++fd) {
        const QString link = QStringLiteral("/proc/%1/fd/%2").arg(service.processId()).arg(fd);
        QCOMPARE(QFile::symLinkTarget(link), QStringLiteral("/dev/null"));
    }
    QCOMPARE(QFileInfo(QString::fromStdString(zvsys::namedMutexPath("ZolvaServiceMutex"))).size(), 0);
    QVERIFY(service.stop());
    QCOMPARE(service.process().exitCode(), 0);
}

// A probe stuck in the kernel (a hung graphics driver; here a look-up that its file system has
// read and never answers) does not end even on SIGKILL: SIGTERM still ends the service within
// seconds, the probe left to the system, and the next start takes the lock.
void tst_Startup::stopsWithTheProbeStuckInTheKernel()
{
    UnansweredFuse fuse;
    QString whyNot;
    if (!fuse.mount(&whyNot))
        QSKIP(qPrintable(whyNot));

    // The probe is found beside the executable: a copy of the service with the stand-in there.
    ServiceProcess service;
    QVERIFY(service.useCopyIn(QStringLiteral("app")));
    QVERIFY(QFile::link(QStringLiteral(PROBE_STAND_IN), service.path(QStringLiteral("app/zv_opengl_probe"))));
    service.setEnvironmentValue(QStringLiteral("ZV_PROBE_LOOK_UP"), fuse.path() + QStringLiteral("/driver"));

    QVERIFY(service.start());
    QVERIFY2(service.waitUntilListening(), service.output().constData());
    QTRY_VERIFY_WITH_TIMEOUT(!fuse.waitingProcesses().isEmpty(), 10000);
    const qint64 probe = fuse.waitingProcesses().first();

    QVERIFY2(service.stop(3000), service.output().constData());
    QCOMPARE(service.process().exitCode(), 0);
    QCOMPARE(processState(probe), 'D');
    QVERIFY2(service.output().contains(QStringLiteral("did not end within a second (pid %1, stuck in the kernel): "
                                                      "left to the system").arg(probe).toUtf8()),
             service.output().constData());

    ServiceProcess next;
    QVERIFY(next.start());
    QVERIFY(next.waitUntilRunning());
    QVERIFY(next.stop());
}

QTEST_GUILESS_MAIN(tst_Startup)
#include "tst_startup.moc"
