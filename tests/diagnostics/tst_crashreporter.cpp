/*
 * Tests crash reporting end to end and its helper functions. Most tests run the crash child in a
 * mode through runChild, with a deploy.ini that points the report host at a local HttpTestServer
 * and a report folder under a fresh temporary cache. They then check how the child ended, the form
 * fields the server received and which files are left in the folder. Other tests drive
 * CrashReporter in-process, with LibraryWatch swapping the crash library's function table to
 * record its calls. The rest check the URL and version-number helpers and the MiniDumper. init
 * gives each test row a new temporary directory, and runChild leaves the child's pid in m_childPid
 * for comparison with the report's process= line.
 */
#include "crashlibrary.h"
#include "crashreporter.h"
#include "deployini.h"
#include "formfields.h"
#include "httptestserver.h"
#include "logcapture.h"
#include "serviceprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/stat.h>

namespace {

// Only finished reports ending in .crash are listed, sorted by name, so a .tmp report that is
// still being written does not count.
QStringList waitingReports(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.crash")}, QDir::Files, QDir::Name);
}

// The GNU build id of an ELF file, as readelf shows it.
QByteArray buildIdOf(const QString &file)
{
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-n"), file});
    // A readelf that does not finish within 30 s gives an empty id, which no build id in a report
    // equals.
    if (!readelf.waitForFinished(30000))
        return QByteArray();
    const auto match = QRegularExpression(QStringLiteral("Build ID: ([0-9a-f]+)"))
                           .match(QString::fromLatin1(readelf.readAllStandardOutput()));
    return match.captured(1).toLatin1();
}

// Records what CrashReporter hands to the crash-reporting library, and passes it on.
struct LibraryWatch
{
    // The recorded calls are static so the plain function pointers below can reach them; each new
    // LibraryWatch clears them.
    static inline QStringList calls;
    // Holds the table as it was before the hooks went in; the hooks forward to it and the
    // destructor puts it back.
    static inline CrashLibrary real;

    // Each hook records the call and then forwards it, so the crash library still does its real
    // work during the test.
    static int install(zvcrash::InstallRecord *record)
    {
        calls << QStringLiteral("install");
        return real.install(record);
    }
    static int uninstall()
    {
        calls << QStringLiteral("uninstall");
        return real.uninstall();
    }
    static int addProperty(const wchar_t *name, const wchar_t *value)
    {
        // A property is recorded as "name=value", e.g. "GraphicsCard=Card A".
        calls << QString::fromWCharArray(name) + QLatin1Char('=') + QString::fromWCharArray(value);
        return real.addProperty(name, value);
    }

    // The real table must be copied before the three entries are replaced; copying it afterwards
    // would make real point at the hooks, and each hook would then call itself.
    LibraryWatch()
    {
        calls.clear();
        real = crashLibrary();
        crashLibrary().install = &LibraryWatch::install;
        crashLibrary().uninstall = &LibraryWatch::uninstall;
        crashLibrary().addProperty = &LibraryWatch::addProperty;
    }
    ~LibraryWatch() { crashLibrary() = real; }
};

} // namespace

class tst_CrashReporter : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void crashIsReported_data();
    void crashIsReported();
    void secondFaultWaitsForTheFirstReport();
    void reportedEveryTimeWhileALibraryComesAndGoes();
    void overdueReportIsCutShortAndSent_data();
    void overdueReportIsCutShortAndSent();
    void takenReportNameIsLeftAlone_data();
    void takenReportNameIsLeftAlone();
    void refusedSenderStartIsSaid();
    void reportSymbolisesWithTheMatchingBuild();
    void undeliveredReportWaitsForNextInstall();
    void folderKeepsTenNewest();
    void refusedInstallIsLoggedOnceAndPropertiesStillPassed();
    void installedReporterUninstallsOnDestruction();
    void propertyNameSuffix_data();
    void propertyNameSuffix();
    void reportUrlFromDeployment_data();
    void reportUrlFromDeployment();
    void versionNumberString_data();
    void versionNumberString();
    void miniDumperWritesDumpInTemp();
    void miniDumperOpensNothingPlanted();
    void serviceKilledBySegvReportsAndNextStartIsNotHeld();

private:
    // Runs the child (mode and its further arguments, separated by spaces) with the report folder
    // under m_dir and the report host given.
    void runChild(QProcess &child, const QString &mode, const QString &host,
                  QProcess::ProcessChannelMode channels = QProcess::ForwardedChannels);
    // Runs the child against a server that accepts its report, and gives that report.
    void crashAndReceive(const QString &mode, QByteArray *report);
    void runMinidumpChild();
    QString reportFolder() const { return m_dir->filePath(QStringLiteral("cache/zv_crashchild/crashes")); }

    // Replaced by init before each test row, which deletes the previous temporary directory and
    // everything the last child left in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Set by runChild once the child has started; tests that run a second child copy it first.
    qint64 m_childPid = 0;
};

void tst_CrashReporter::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// A QVERIFY failing here returns only from runChild, so callers either check the exit status next
// or test QTest::currentTestFailed.
void tst_CrashReporter::runChild(QProcess &child, const QString &mode, const QString &host,
                                 QProcess::ProcessChannelMode channels)
{
    const QString ini = m_dir->filePath(QStringLiteral("deploy.ini"));
    QFile file(ini);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The deploy.ini holds only the [Crash] host, so the report URL comes from that host.
    file.write("[Crash]\nhost=" + host.toUtf8() + "\n");
    file.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZV_DEPLOY_INI"), ini);
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir->filePath(QStringLiteral("cache")));
    // The child opens this file without close-on-exec and takes an exclusive flock on it;
    // crashIsReported later checks that the sender does not hold that lock.
    env.insert(QStringLiteral("CRASHCHILD_LOCK"), m_dir->filePath(QStringLiteral("child.lock")));
    // In "twofaults" mode the child's second thread creates this file just before it faults.
    env.insert(QStringLiteral("CRASHCHILD_MARKER"), m_dir->filePath(QStringLiteral("second-fault")));
    // In the planted modes the child puts links to this file at the report names.
    env.insert(QStringLiteral("CRASHCHILD_VICTIM"), m_dir->filePath(QStringLiteral("victim.txt")));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(channels);
    // The mode is split on spaces, so "reportstalls notimers" reaches the child as argv[1] and
    // argv[2].
    child.start(QStringLiteral(CRASH_CHILD), mode.split(QLatin1Char(' ')));
    QVERIFY(child.waitForStarted());
    m_childPid = child.processId();
    // The child is given 30 s to end, well past the 15 s the tests allow the crash handler.
    QVERIFY(child.waitForFinished(30000));
}

// The signal column is both the expected exit code of a CrashExit and the number the report's
// signal= line must carry.
void tst_CrashReporter::crashIsReported_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("signal");
    QTest::newRow("null write on the main thread") << "nullwrite" << SIGSEGV;
    QTest::newRow("abort") << "abort" << SIGABRT;
    QTest::newRow("fault on a worker thread") << "worker" << SIGSEGV;
    QTest::newRow("stack overflow") << "overflow" << SIGSEGV;
    QTest::newRow("stack overflow on a std::thread") << "threadoverflow" << SIGSEGV;
    QTest::newRow("stack overflow on a QThread") << "qthreadoverflow" << SIGSEGV;
    QTest::newRow("fault while a library constructor waits for a lock it holds") << "constructorwaits" << SIGSEGV;
}

void tst_CrashReporter::crashIsReported()
{
    QFETCH(QString, mode);
    QFETCH(int, signal);
    HttpTestServer server;
    // Deferred responses keep the sender waiting for its answer, so the lock check below runs
    // while the sender is still alive.
    server.setDeferResponses(true);
    QVERIFY(server.start());
    QSignalSpy received(&server, SIGNAL(requestReceived(HttpTestRequest)));

    QProcess child;
    QElapsedTimer clock;
    clock.start();
    runChild(child, mode, QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), signal); // ended by its own signal
    QVERIFY2(clock.elapsed() < 15000, "the crash handler hung"); // generous: only a hang fails

    // One request within 20 s. The sender runs on after the child has died, so the test polls for
    // it.
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 20000);
    // The sender, still waiting for its answer, holds none of the crashed process's descriptors.
    QCOMPARE(QProcess::execute(QStringLiteral("flock"),
                               {QStringLiteral("-n"), m_dir->filePath(QStringLiteral("child.lock")),
                                QStringLiteral("true")}), 0);
    // The deferred reply is released only after the lock check; the sender then gets its answer
    // and the report can leave the folder.
    server.releaseDeferred();
    const HttpTestRequest request = server.requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/tool/report/send"));
    const QMap<QByteArray, QByteArray> fields = formFields(request);
    QCOMPARE(fields.value("appname"), QByteArray("zv_crashchild"));
    QCOMPARE(fields.value("appversion"), QByteArray("1.0.0.2"));
    // A non-ASCII card name arrives encoded as UTF-8.
    QCOMPARE(fields.value("GraphicsCard"), QStringLiteral("Card A \u00e9").toUtf8());
    QCOMPARE(fields.value("GraphicsDriver"), QByteArray("31.0.15.1"));
    // The card added with index 1 gets the suffix "2"; the card with index 0 has none (see
    // propertyNameSuffix).
    QCOMPARE(fields.value("GraphicsCard2"), QByteArray("Card B"));
    QCOMPARE(fields.value("GraphicsDriver2"), QByteArray("6.1.0"));
    QCOMPARE(fields.value("CurrentCard"), QByteArray("llvmpipe (LLVM 15.0.6, 256 bits)"));
    // The newline and the backslash in the driver text arrive unchanged.
    QCOMPARE(fields.value("CurrentDriver"), QByteArray("4.5 (Core Profile)\nMesa 22.3.6 \\ line two"));
    const QByteArray report = fields.value("crashreport");
    // The signal number is followed by a space, as in "signal=11 SIGSEGV".
    QVERIFY2(report.contains("\nsignal=" + QByteArray::number(signal) + ' '), report.constData());
    QVERIFY(report.contains("\nprocess=" + QByteArray::number(m_childPid) + '\n'));
    QVERIFY(report.contains("\n[backtrace]\n"));
    // A report that contains [modules], ends in a newline and has no [cut short] section was
    // written to its end.
    QVERIFY2(report.contains("\n[modules]\n") && report.endsWith('\n') && !report.contains("\n[cut short]\n"),
             report.right(500).constData());

    // Delivered reports leave the folder.
    QTRY_COMPARE_WITH_TIMEOUT(waitingReports(reportFolder()), QStringList(), 10000);
}

// The server answers 200 at once, and only a SIGSEGV end is accepted, so this suits the faulting
// modes only. If no request arrives, report is left unchanged and the caller has to check
// QTest::currentTestFailed.
void tst_CrashReporter::crashAndReceive(const QString &mode, QByteArray *report)
{
    HttpTestServer server;
    server.setResponse(200, "ok", "text/plain");
    QVERIFY(server.start());
    QSignalSpy received(&server, SIGNAL(requestReceived(HttpTestRequest)));
    QProcess child;
    runChild(child, mode, QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), SIGSEGV);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 20000);
    *report = formFields(server.requests().first()).value("crashreport");
}

void tst_CrashReporter::secondFaultWaitsForTheFirstReport()
{
    QByteArray report;
    crashAndReceive(QStringLiteral("twofaults"), &report);
    // After a failed helper the report is empty, and the checks below would only add noise.
    if (QTest::currentTestFailed())
        return;
    // The second thread faulted while the main thread's report was being written.
    QVERIFY(QFile::exists(m_dir->filePath(QStringLiteral("second-fault"))));
    // On Linux the main thread's thread id equals the process id, so thread=<pid> shows the report
    // is the main thread's and not the second faulter's.
    QVERIFY2(report.contains("\nthread=" + QByteArray::number(m_childPid) + '\n'), report.constData());
    // Whole, to the end of the module list that comes last.
    const QByteArray modules = report.mid(report.indexOf("\n[modules]\n"));
    // The canonical path is used because the module list shows resolved paths and the program path
    // may contain links.
    const QByteArray program = QFileInfo(QStringLiteral(CRASH_CHILD)).canonicalFilePath().toUtf8();
    QVERIFY2(modules.contains(' ' + program + '\n') && modules.contains("/libc.so.6\n") && modules.endsWith('\n'),
             modules.right(500).constData());
    // No filter here: any leftover .tmp or .crash fails the check. The hidden .sender.lock is not
    // listed by QDir::Files.
    QTRY_COMPARE_WITH_TIMEOUT(QDir(reportFolder()).entryList(QDir::Files), QStringList(), 10000);
}

// Faults at some moment of a thread's dlopen/dlclose loop, often while a library is unmapped but
// still listed: every time a whole report is renamed and sent.
void tst_CrashReporter::reportedEveryTimeWhileALibraryComesAndGoes()
{
    HttpTestServer server;
    server.setResponse(200, "ok", "text/plain");
    QVERIFY(server.start());
    QSignalSpy received(&server, SIGNAL(requestReceived(HttpTestRequest)));
    // Twelve runs. The child sleeps 20 to 49 ms, depending on its pid, before it signals the
    // loader thread, so the runs fault at different moments of the dlopen/dlclose loop.
    for (int run = 1; run <= 12; ++run) {
        QProcess child;
        runChild(child, QStringLiteral("librarycomesandgoes"), QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QCOMPARE(child.exitCode(), SIGSEGV);
        // The spy counts across all runs, so after run n there must be n requests, and request n-1
        // belongs to this run.
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), run, 20000);
        const QByteArray report = formFields(server.requests().at(run - 1)).value("crashreport");
        QVERIFY2(report.contains("\nprocess=" + QByteArray::number(m_childPid) + '\n'), report.constData());
        QVERIFY2(report.contains("\n[modules]\n") && report.endsWith('\n') && !report.contains("\n[cut short]\n"),
                 report.right(500).constData());
        // The folder must be empty before the next run so a leftover report cannot be mistaken for
        // a later one.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(reportFolder()).entryList(QDir::Files), QStringList(), 10000);
    }
}

void tst_CrashReporter::overdueReportIsCutShortAndSent_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("thread's own timer") << "reportstalls";
    // The process-wide SIGALRM may come to any thread; here the main thread waits in a join.
    QTest::newRow("no POSIX timer, fault on a worker") << "workerreportstalls notimers";
    QTest::newRow("no POSIX timer, fault on the main thread") << "reportstalls notimers";
}

// A report that does not get finished (here the child's fsync never returns) is still ended, marked
// and sent, and the process ends by its fault's signal, also when no POSIX timer can be made (the
// user's queued signals used up: RLIMIT_SIGPENDING 0, which binds root too).
void tst_CrashReporter::overdueReportIsCutShortAndSent()
{
    QFETCH(QString, mode);
    HttpTestServer server;
    server.setResponse(200, "ok", "text/plain");
    QVERIFY(server.start());
    QSignalSpy received(&server, SIGNAL(requestReceived(HttpTestRequest)));
    QElapsedTimer clock;
    clock.start();
    QProcess child;
    runChild(child, mode, QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));
    // Exit code 5 is the child's way of saying refuseTimers found that a timer could still be
    // made, so the no-timer case cannot be set up on this system.
    if (child.exitStatus() == QProcess::NormalExit && child.exitCode() == 5)
        QSKIP("RLIMIT_SIGPENDING does not keep timer_create from making a timer here");
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), SIGSEGV);
    // The child's fsync never returns, yet the process still ends well within 15 s.
    QVERIFY(clock.elapsed() < 15000);

    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 20000);
    const QByteArray report = formFields(server.requests().first()).value("crashreport");
    QVERIFY2(report.contains("\n[modules]\n"), report.constData());
    // The cut-short marker and its one line of text must be the very end of the report.
    QVERIFY2(report.endsWith("\n[cut short]\nthe report was not finished in time after the fault\n"),
             report.right(500).constData());
    QTRY_COMPARE_WITH_TIMEOUT(QDir(reportFolder()).entryList(QDir::Files), QStringList(), 10000);
}

void tst_CrashReporter::takenReportNameIsLeftAlone_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("full FIFO with a reader") << "fifoatreportname";
    QTest::newRow("link to another file") << "linkatreportname";
}

// Something already has the report's name (the child puts it at each name the report may take):
// it is not opened, no write waits, and the process ends by its signal at once.
void tst_CrashReporter::takenReportNameIsLeftAlone()
{
    QFETCH(QString, mode);
    // The victim starts with known text; if a report were written through a planted link, the text
    // would change.
    QFile victim(m_dir->filePath(QStringLiteral("victim.txt")));
    QVERIFY(victim.open(QIODevice::WriteOnly));
    victim.write("keep me\n");
    victim.close();
    HttpTestServer server;
    server.setResponse(200, "ok", "text/plain");
    QVERIFY(server.start());

    QElapsedTimer clock;
    clock.start();
    QProcess child;
    runChild(child, mode, QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), SIGSEGV);
    QVERIFY2(clock.elapsed() < 15000, "the crash handler hung");
    QVERIFY(victim.open(QIODevice::ReadOnly));
    QCOMPARE(victim.readAll(), QByteArray("keep me\n"));
    // AllEntries with System is needed to list FIFOs and links whose target is gone.
    const QFileInfoList planted = QDir(reportFolder()).entryInfoList({QStringLiteral("*.tmp")}, QDir::AllEntries | QDir::System);
    // Twelve entries: the child plants one name for each second from now-1 to now+10.
    QCOMPARE(planted.size(), 12);
    for (const QFileInfo &entry : planted) {
        struct stat info{};
        QCOMPARE(::lstat(QFile::encodeName(entry.filePath()).constData(), &info), 0);
        // Each name is still the FIFO or link that was planted, so no report took its place by
        // rename.
        QVERIFY(mode == QLatin1String("fifoatreportname") ? S_ISFIFO(info.st_mode) : S_ISLNK(info.st_mode));
    }
}

// The system refuses every fork (as at the user's process limit): install and the crash handler
// say on standard error that the sender could not be started, and the reports wait.
void tst_CrashReporter::refusedSenderStartIsSaid()
{
    QVERIFY(QDir().mkpath(reportFolder()));
    // A report waiting from earlier, which install would try to send.
    QFile waiting(reportFolder() + QStringLiteral("/20250101-000000-100.crash"));
    QVERIFY(waiting.open(QIODevice::WriteOnly));
    waiting.write("zv crash report 1\napplication=zv_crashchild\nversion=1.0.0.2\nsignal=11 SIGSEGV\n");
    waiting.close();

    QProcess child;
    // SeparateChannels lets the test read the child's standard error. Port 9 is never reached,
    // because no sender can start.
    runChild(child, QStringLiteral("forkrefused"), QStringLiteral("127.0.0.1:9"), QProcess::SeparateChannels);
    // Exit code 6 is the child's way of saying refuseForks could not install the seccomp filter.
    if (child.exitStatus() == QProcess::NormalExit && child.exitCode() == 6)
        QSKIP("no seccomp filter can be installed here");
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), SIGSEGV);
    const QByteArray errors = child.readAllStandardError();
    const QByteArray sender = QFileInfo(QStringLiteral(CRASH_CHILD)).absolutePath().toUtf8() + "/zv_crash_sender";
    const QByteArray folder = QFile::encodeName(reportFolder());
    // Two different messages must both appear: one with the error text and "reports wait", the
    // other with "errno 11" and "report waits". Both name the sender's full path and the folder.
    QVERIFY2(errors.contains(sender + " could not be started (fork refused: Resource temporarily unavailable): "
                             "the crash reports wait in " + folder + '\n'), errors.constData());
    QVERIFY2(errors.contains(sender + " could not be started (fork refused, errno 11): the crash report waits in "
                             + folder + '\n'), errors.constData());
    // Two reports stay: the planted one and the one from this crash, as neither could be sent.
    QCOMPARE(waitingReports(reportFolder()).size(), 2);
}

// What the README tells a receiver to do: find the build by its id, then addr2line the frames.
void tst_CrashReporter::reportSymbolisesWithTheMatchingBuild()
{
    QByteArray delivered;
    crashAndReceive(QStringLiteral("nullwrite"), &delivered);
    if (QTest::currentTestFailed())
        return;
    const QString report = QString::fromUtf8(delivered);
    // The backtrace is the text between [backtrace] and [modules]; the modules are everything
    // after [modules].
    const QString backtrace = report.section(QStringLiteral("[backtrace]\n"), 1).section(QStringLiteral("[modules]\n"), 0, 0);
    const QString modules = report.section(QStringLiteral("[modules]\n"), 1);
    QVERIFY2(!backtrace.isEmpty() && !modules.isEmpty(), qPrintable(report));

    const QString program = QFileInfo(QStringLiteral(CRASH_CHILD)).canonicalFilePath();
    quint64 loadAddress = 0;
    QByteArray buildId;
    // A module line is "0x" with a 16-digit load address, then the build id or "-", then the path.
    const QRegularExpression moduleLine(QStringLiteral("^0x([0-9a-f]{16}) ([0-9a-f]+|-) (.+)$"),
                                        QRegularExpression::MultilineOption);
    for (auto it = moduleLine.globalMatch(modules); it.hasNext();) {
        const auto match = it.next();
        // If the program appears more than once, the last line wins.
        if (match.captured(3) == program) {
            loadAddress = match.captured(1).toULongLong(nullptr, 16);
            buildId = match.captured(2).toLatin1();
        }
    }
    QVERIFY2(loadAddress != 0, qPrintable(modules));
    // The build id in the report must equal the one readelf reads from the file on disk, so a
    // receiver can find the matching build.
    QCOMPARE(buildId, buildIdOf(program));

    // "<module>(+0xOFFSET)[0xADDRESS]": the offset is the address less the module's load address.
    QStringList offsets;
    const QRegularExpression frameLine(QStringLiteral("^(.+)\\(\\+0x([0-9a-f]+)\\)\\[0x([0-9a-f]+)\\]$"),
                                       QRegularExpression::MultilineOption);
    for (auto it = frameLine.globalMatch(backtrace); it.hasNext();) {
        const auto match = it.next();
        if (QFileInfo(match.captured(1)).canonicalFilePath() != program)
            continue;
        // Example: with a frame at 0x5555555551a0 and a load address of 0x555555554000, the report
        // must show +0x11a0.
        QCOMPARE(match.captured(3).toULongLong(nullptr, 16) - loadAddress, match.captured(2).toULongLong(nullptr, 16));
        offsets << QStringLiteral("0x") + match.captured(2);
    }
    QVERIFY2(!offsets.isEmpty(), qPrintable(backtrace));

    QProcess addr2line;
    // With -f and -C, addr2line prints two lines per address, the demangled function and then
    // file:line, in the order the offsets were given.
    addr2line.start(QStringLiteral("addr2line"), QStringList{QStringLiteral("-f"), QStringLiteral("-C"),
                                                             QStringLiteral("-e"), program} + offsets);
    QVERIFY(addr2line.waitForFinished(30000));
    const QStringList lines = QString::fromUtf8(addr2line.readAllStandardOutput()).split(QLatin1Char('\n'));
    QStringList frames; // "function file:line", one per offset
    // The i + 1 bound leaves out the empty string that the final newline leaves after split.
    for (int i = 0; i + 1 < lines.size(); i += 2)
        frames << lines.at(i) + QLatin1Char(' ') + QFileInfo(lines.at(i + 1)).fileName();
    // Demangled, a function in an anonymous namespace is shown as "(anonymous
    // namespace)::nullWrite()".
    const QRegularExpression faulting(QStringLiteral("^\\(anonymous namespace\\)::nullWrite\\(\\) crashchild\\.cpp:\\d+$"));
    QVERIFY2(frames.indexOf(faulting) >= 0, qPrintable(frames.join(QLatin1Char('\n'))));
    // main must come after nullWrite in the backtrace, as its caller further out. If main is
    // missing, indexOf gives -1 and the check fails.
    QVERIFY2(frames.indexOf(QRegularExpression(QStringLiteral("^main crashchild\\.cpp:\\d+$"))) > frames.indexOf(faulting),
             qPrintable(frames.join(QLatin1Char('\n'))));
}

void tst_CrashReporter::undeliveredReportWaitsForNextInstall()
{
    // The host is down: every connection is closed at once, before a reply.
    HttpTestServer server;
    // Every connection is closed before any reply is sent.
    server.setDropConnections(true);
    QVERIFY(server.start());
    const quint16 port = server.serverPort();

    QProcess crashing;
    runChild(crashing, QStringLiteral("nullwrite"), QStringLiteral("127.0.0.1:%1").arg(port));
    // Saved because the second runChild below overwrites m_childPid.
    const qint64 crashedPid = m_childPid;
    QCOMPARE(crashing.exitCode(), SIGSEGV);
    QTRY_VERIFY_WITH_TIMEOUT(server.droppedCount() >= 1, 20000);
    // The sender gives up and leaves the report: wait until it released the folder.
    QTRY_VERIFY_WITH_TIMEOUT(QProcess::execute(QStringLiteral("flock"),
                                               {QStringLiteral("-n"), reportFolder() + "/.sender.lock",
                                                QStringLiteral("true")}) == 0, 20000);
    // Exactly one report is left waiting once the sender has given up.
    QCOMPARE(waitingReports(reportFolder()).size(), 1);

    // Back up on the same port.
    server.setDropConnections(false);
    QSignalSpy received(&server, SIGNAL(requestReceived(HttpTestRequest)));
    QProcess next;
    // In "install" mode the child installs the reporter and exits 0, and installing is what sends
    // the reports that wait.
    runChild(next, QStringLiteral("install"), QStringLiteral("127.0.0.1:%1").arg(port));
    QCOMPARE(next.exitStatus(), QProcess::NormalExit);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 20000);
    const QMap<QByteArray, QByteArray> fields = formFields(server.requests().first());
    QCOMPARE(fields.value("GraphicsCard2"), QByteArray("Card B"));
    // The process= of the first child proves that the sent report is the one left from the earlier
    // crash.
    QVERIFY(fields.value("crashreport").contains("process=" + QByteArray::number(crashedPid)));
    QTRY_COMPARE_WITH_TIMEOUT(waitingReports(reportFolder()), QStringList(), 10000);
}

void tst_CrashReporter::folderKeepsTenNewest()
{
    QVERIFY(QDir().mkpath(reportFolder()));
    // The files get modification times one second apart, starting an hour ago, so age order
    // matches name order "report-00" to "report-11".
    const QDateTime base = QDateTime::currentDateTime().addSecs(-3600);
    QStringList names;
    for (int i = 0; i < 12; ++i) {
        const QString name = QStringLiteral("report-%1.crash").arg(i, 2, 10, QLatin1Char('0'));
        QFile file(QDir(reportFolder()).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("zv crash report 1\napplication=zv_crashchild\nversion=1.0.0.2\nsignal=11 SIGSEGV\n"
                   "[properties]\nGraphicsCard=Card " + QByteArray::number(i) + "\n[backtrace]\n");
        QVERIFY(file.setFileTime(base.addSecs(i), QFileDevice::FileModificationTime));
        names << name;
    }

    HttpTestServer server;
    server.setResponse(503, "busy", "text/plain"); // nothing is accepted, so nothing else goes
    QVERIFY(server.start());
    QSignalSpy received(&server, SIGNAL(requestReceived(HttpTestRequest)));
    QProcess child;
    runChild(child, QStringLiteral("install"), QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));

    // Ten requests arrive: the two oldest files are removed, and the 503 answers leave the other
    // ten in the folder.
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 10, 20000);
    QCOMPARE(waitingReports(reportFolder()), names.mid(2));
    QStringList sentCards;
    for (const HttpTestRequest &request : server.requests())
        sentCards << QString::fromUtf8(formFields(request).value("GraphicsCard"));
    QCOMPARE(sentCards.first(), QStringLiteral("Card 2")); // oldest kept first
    QVERIFY(!sentCards.contains(QStringLiteral("Card 0")));
    QVERIFY(!sentCards.contains(QStringLiteral("Card 1")));
}

void tst_CrashReporter::refusedInstallIsLoggedOnceAndPropertiesStillPassed()
{
    // The deploy.ini path names a file that does not exist, so no host is configured.
    qputenv("ZV_DEPLOY_INI", QFile::encodeName(m_dir->filePath(QStringLiteral("none.ini"))));
    LibraryWatch watch;
    LogCapture log;
    // No host anywhere: "http:///tool/report/send" is refused.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^crInstall error - .*Invalid report URL")));
    {
        CrashReporter reporter(QStringLiteral("zv_service"), QStringLiteral("1.0.0.2"));
        reporter.addGraphicsCard(QStringLiteral("Card A"), QStringLiteral("1.0"), 0);
        reporter.addCurrentCard(QString(), QString());
    }
    // The refused install gives exactly one Qt message, the critical message ignored above.
    QCOMPARE(log.qtMessages().size(), 1);
    QCOMPARE(log.qtMessages(QtCriticalMsg).size(), 1);
    // Install is tried once, and no uninstall follows when the reporter is destroyed after a
    // refused install. The properties still go through, including the empty ones from
    // addCurrentCard.
    QCOMPARE(watch.calls, QStringList({QStringLiteral("install"), QStringLiteral("GraphicsCard=Card A"),
                                       QStringLiteral("GraphicsDriver=1.0"), QStringLiteral("CurrentCard="),
                                       QStringLiteral("CurrentDriver=")}));
}

void tst_CrashReporter::installedReporterUninstallsOnDestruction()
{
    QVERIFY(useDeployIni(m_dir->path(), "[Endpoints]\napiRelease=https://api.example.test:8443\n"));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("cache"))));

    LibraryWatch watch;
    struct sigaction before = {};
    ::sigaction(SIGSEGV, nullptr, &before);
    {
        CrashReporter reporter(QStringLiteral("zv_service"), QStringLiteral("1.0.0.2"));
        struct sigaction during = {};
        ::sigaction(SIGSEGV, nullptr, &during);
        // The handler is installed with SA_ONSTACK, so it runs on an alternate stack and can
        // handle a stack overflow.
        QVERIFY(during.sa_flags & SA_ONSTACK);
        // Installing creates the report folder under XDG_CACHE_HOME, in zv_service/crashes.
        QVERIFY(QDir(m_dir->filePath(QStringLiteral("cache/zv_service/crashes"))).exists());
    }
    struct sigaction after = {};
    ::sigaction(SIGSEGV, nullptr, &after);
    // After destruction the SIGSEGV handler is the one that was there before install.
    QCOMPARE(reinterpret_cast<void *>(after.sa_handler), reinterpret_cast<void *>(before.sa_handler));
    QCOMPARE(watch.calls, QStringList({QStringLiteral("install"), QStringLiteral("uninstall")}));
}

void tst_CrashReporter::propertyNameSuffix_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("suffix");
    // An index of 0 or below has no suffix, and index n of 1 or above gets n + 1, e.g. 9 gives
    // "GraphicsCard10".
    QTest::newRow("below 0") << -1 << "";
    QTest::newRow("0") << 0 << "";
    QTest::newRow("1") << 1 << "2";
    QTest::newRow("2") << 2 << "3";
    QTest::newRow("9") << 9 << "10";
}

void tst_CrashReporter::propertyNameSuffix()
{
    QFETCH(int, index);
    QFETCH(QString, suffix);
    qputenv("ZV_DEPLOY_INI", QFile::encodeName(m_dir->filePath(QStringLiteral("none.ini"))));
    // Install is refused for lack of a host. The critical message it logs is ignored so it does
    // not fail the test.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^crInstall error - ")));
    CrashReporter reporter(QStringLiteral("zv_service"), QStringLiteral("1.0.0.2"));
    // The watch is set up after the reporter, so install is not recorded and only the two
    // addProperty calls are.
    LibraryWatch watch;
    reporter.addGraphicsCard(QStringLiteral("name"), QStringLiteral("driver"), index);
    QCOMPARE(watch.calls, QStringList({QStringLiteral("GraphicsCard") + suffix + QStringLiteral("=name"),
                                       QStringLiteral("GraphicsDriver") + suffix + QStringLiteral("=driver")}));
}

void tst_CrashReporter::reportUrlFromDeployment_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("url");
    // In these rows the [Crash] host comes before apiRelease, the scheme is http even where the
    // ini says https, and a port is kept while a trailing slash is dropped. With nothing set, the
    // host is empty.
    QTest::newRow("crash host") << QByteArray("[Crash]\nhost=crash.example.test\n[Endpoints]\napiRelease=https://api.example.test\n")
                                << "http://crash.example.test/tool/report/send";
    QTest::newRow("crash host and port") << QByteArray("[Crash]\nhost=10.0.0.5:8080\n")
                                         << "http://10.0.0.5:8080/tool/report/send";
    QTest::newRow("api release host") << QByteArray("[Endpoints]\napiRelease=https://api.example.test\napiLive=https://live.example.test\n")
                                      << "http://api.example.test/tool/report/send";
    QTest::newRow("api release host and port") << QByteArray("[Endpoints]\napiRelease=https://api.example.test:8443/\n")
                                               << "http://api.example.test:8443/tool/report/send";
    QTest::newRow("nothing") << QByteArray() << "http:///tool/report/send";
}

void tst_CrashReporter::reportUrlFromDeployment()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, url);
    QVERIFY(useDeployIni(m_dir->path(), ini));
    QCOMPARE(crashReportUrl(), url);
}

void tst_CrashReporter::versionNumberString_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("number");
    QTest::newRow("1.0.0.2") << "1.0.0.2" << "1000002";
    QTest::newRow("two digits stay") << "1.10" << "110";
    QTest::newRow("empty part") << "1..2" << "1002";
    QTest::newRow("first part not padded") << "3.4" << "304";
    QTest::newRow("three digits") << "2.123.5" << "212305";
}

void tst_CrashReporter::versionNumberString()
{
    QFETCH(QString, version);
    QFETCH(QString, number);
    QCOMPARE(::versionNumberString(version), number);
    // Without an argument the result is "1000002", the number for version 1.0.0.2.
    QCOMPARE(::versionNumberString(), QStringLiteral("1000002"));
}

// Runs the child that installs the dump handler with TMPDIR at m_dir and faults.
void tst_CrashReporter::runMinidumpChild()
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), m_dir->path());
    child.setProcessEnvironment(env);
    // No deploy.ini and no report server are set up; only TMPDIR matters here.
    child.start(QStringLiteral(CRASH_CHILD), {QStringLiteral("minidump")});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), SIGSEGV);
}

void tst_CrashReporter::miniDumperWritesDumpInTemp()
{
    runMinidumpChild();
    if (QTest::currentTestFailed())
        return;

    const QStringList dumps = QDir(m_dir->path()).entryList({QStringLiteral("*.dmp")}, QDir::Files);
    QCOMPARE(dumps.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^zv_crashchild_1\\.0\\.0\\.2_\\d{4}_\\d\\d_\\d\\d_\\d\\d_\\d\\d_\\d\\d\\.dmp$"))
                 .match(dumps.first()).hasMatch(), qPrintable(dumps.first()));
    const QDateTime stamp = QDateTime::fromString(dumps.first().mid(22, 19), QStringLiteral("yyyy_MM_dd_HH_mm_ss"));
    QVERIFY(qAbs(stamp.secsTo(QDateTime::currentDateTime())) < 120); // local time
    QFile dump(QDir(m_dir->path()).filePath(dumps.first()));
    QVERIFY(dump.open(QIODevice::ReadOnly));
    // The dump holds text that includes the signal line.
    QVERIFY(dump.readAll().contains("\nsignal=11 SIGSEGV\n"));
}

// The temp folder is shared: another user may have put a link or a FIFO at the names the next
// dumps will take. Neither is opened; the process still ends by its signal at once.
void tst_CrashReporter::miniDumperOpensNothingPlanted()
{
    const QString victim = m_dir->filePath(QStringLiteral("victim.txt"));
    QFile victimFile(victim);
    QVERIFY(victimFile.open(QIODevice::WriteOnly));
    victimFile.write("keep me\n");
    victimFile.close();
    const QDateTime now = QDateTime::currentDateTime();
    // 66 names, one for each second from -5 to +60. Even seconds (e.g. -4, 0, 60) get a link to
    // the victim, and odd ones get a FIFO with no reader.
    for (int second = -5; second <= 60; ++second) {
        const QString name = m_dir->filePath(QStringLiteral("zv_crashchild_1.0.0.2_%1.dmp")
                                                 .arg(now.addSecs(second).toString(QStringLiteral("yyyy_MM_dd_HH_mm_ss"))));
        if (second % 2 == 0)
            QVERIFY(QFile::link(victim, name));
        else
            QVERIFY(::mkfifo(QFile::encodeName(name).constData(), 0600) == 0);
    }

    // runMinidumpChild requires a SIGSEGV end within 30 s, so opening one of the FIFOs for
    // writing, which would block without a reader, would fail this test.
    runMinidumpChild();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(victimFile.open(QIODevice::ReadOnly));
    QCOMPARE(victimFile.readAll(), QByteArray("keep me\n"));
}

void tst_CrashReporter::serviceKilledBySegvReportsAndNextStartIsNotHeld()
{
    HttpTestServer server;
    // With responses deferred, the sender stays waiting for as long as the test lasts.
    server.setDeferResponses(true); // a host that never answers
    QVERIFY(server.start());
    QSignalSpy received(&server, SIGNAL(requestReceived(HttpTestRequest)));
    const QString deploy = QStringLiteral("[Crash]\nhost=127.0.0.1:%1\n").arg(server.serverPort());
    const QString cache = m_dir->filePath(QStringLiteral("cache"));

    ServiceProcess first;
    first.setDeployIni(deploy);
    first.setEnvironmentValue(QStringLiteral("XDG_CACHE_HOME"), cache);
    QVERIFY(first.start());
    QVERIFY(first.waitUntilRunning());
    // The lock comes before crash reporting; the local server comes after it.
    QTRY_VERIFY_WITH_TIMEOUT(serviceListens(), 10000);
    ::kill(pid_t(first.process().processId()), SIGSEGV);
    QVERIFY(first.process().waitForFinished(10000));
    QCOMPARE(first.process().exitStatus(), QProcess::CrashExit);
    QCOMPARE(first.process().exitCode(), SIGSEGV);

    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 20000);
    const QMap<QByteArray, QByteArray> fields = formFields(server.requests().first());
    QCOMPARE(fields.value("appname"), QByteArray("zv_service"));
    QCOMPARE(fields.value("appversion"), QByteArray("1.0.0.2"));
    QVERIFY(fields.value("crashreport").contains("\nsignal=11 SIGSEGV\n"));
    // That message would mean the service could not find the sender beside it.
    QVERIFY(!first.output().contains("No zv_crash_sender")); // it sits beside the service

    // The sender still waits for its answer; the next start must not wait for it.
    ServiceProcess second;
    second.setDeployIni(deploy);
    second.setEnvironmentValue(QStringLiteral("XDG_CACHE_HOME"), cache);
    QVERIFY(second.start());
    QVERIFY(second.waitUntilRunning());
    // The first sender is still waiting while the second service starts and runs, so starting does
    // not depend on it.
    QCOMPARE(server.deferredCount(), 1);
    QVERIFY(second.stop());

    // Let the sender finish: the accepted report leaves the folder.
    server.releaseDeferred();
    // Once released, the sender gets its answer and the accepted report leaves the service's crash
    // folder.
    QTRY_COMPARE_WITH_TIMEOUT(waitingReports(cache + QStringLiteral("/zv_service/crashes")), QStringList(), 10000);
}

QTEST_GUILESS_MAIN(tst_CrashReporter)
#include "tst_crashreporter.moc"
