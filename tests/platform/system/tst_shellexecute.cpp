/*
 * Tests how zvsys starts a program the way the Windows shell's "open" verb does. splitCommandLine
 * turns a parameter string into arguments by Windows quoting rules. shellExecute starts a file
 * detached, in a given working folder, and returns a value above 32 on success or a Windows-style
 * error code. The shell scripts it starts write to out.partial and rename that to out, so the
 * polling checks only ever see a whole file. One test forks a child that makes close_range fail;
 * another lowers and then raises the descriptor limit around a start; a FUSE mount that never
 * answers exercises the 5 s give-up.
 */
#include "unansweredfuse.h"

#include <system.h>

#include <QtTest>

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using Arguments = std::vector<std::string>;
// Lets the argument vector be a QTest data column and a QCOMPARE operand.
Q_DECLARE_METATYPE(Arguments)

namespace {
// From here on this process's close_range fails with ENOSYS, as on a kernel older than 5.9.
bool refuseCloseRange()
{
    // Loads the system call number from seccomp_data. If it equals SYS_close_range, the jump falls
    // through to the ENOSYS return; otherwise it skips one instruction to the allow return.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // PR_SET_NO_NEW_PRIVS must be set before an unprivileged process may install a filter. The
    // final close_range call on descriptor 1000 confirms the filter took effect: the function
    // returns true only when that call fails with ENOSYS.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0
           && ::syscall(SYS_close_range, 1000U, 1000U, 0U) != 0 && errno == ENOSYS;
}
} // namespace

// Starting a program the way the Windows shell's "open" does.
class tst_ShellExecute : public QObject
{
    Q_OBJECT
private slots:
    void splitsByWindowsRules_data();
    void splitsByWindowsRules();
    void startsProgramDetached();
    void startedProgramGetsTheStartingDescriptorLimit();
    void startedProgramGetsNoDescriptorWithoutCloseRange();
    void reportsWindowsErrorCodes_data();
    void reportsWindowsErrorCodes();
    void startStuckInTheKernelIsGivenUp();
};

void tst_ShellExecute::splitsByWindowsRules_data()
{
    QTest::addColumn<QString>("parameters");
    QTest::addColumn<Arguments>("arguments");

    QTest::newRow("empty") << "" << Arguments{};
    QTest::newRow("blanks only") << " \t " << Arguments{};
    QTest::newRow("blanks and tabs separate") << "  a b\tc  " << Arguments{"a", "b", "c"};
    QTest::newRow("quoted blank") << "\"a b\" c" << Arguments{"a b", "c"};
    // Quotes toggle blank-splitting without ending the word. So ab, then "cd ef", then gh join
    // into one argument.
    QTest::newRow("quotes inside a word") << "ab\"cd ef\"gh" << Arguments{"abcd efgh"};
    QTest::newRow("empty quotes") << "\"\" x" << Arguments{"", "x"};
    QTest::newRow("unclosed quote") << "\"a b" << Arguments{"a b"};
    // The C++ literal holds a\\b (two backslashes) and c\. Neither backslash run precedes a quote,
    // so both are kept as written.
    QTest::newRow("backslashes alone are literal") << "a\\\\b c\\" << Arguments{"a\\\\b", "c\\"};
    QTest::newRow("odd backslashes escape the quote") << "a\\\"b" << Arguments{"a\"b"};
    // Two backslashes before a quote become one, and the quote then closes the quoted part, so
    // "a\\" yields a\.
    QTest::newRow("even backslashes before a quote") << "\"a\\\\\" b" << Arguments{"a\\", "b"};
    // Three backslashes and a quote: the first two become one backslash and the third escapes the
    // quote, giving a\"b.
    QTest::newRow("three backslashes and a quote") << "a\\\\\\\"b" << Arguments{"a\\\"b"};
    // Inside quotes, a doubled quote gives one literal quote and stays in quoted mode for the
    // closing quote.
    QTest::newRow("doubled quote inside quotes") << "\"a\"\"b\"" << Arguments{"a\"b"};
    QTest::newRow("room id with quotes and blanks")
        << "\"--roomid=x \\\"y\\\" z\\\\\"" << Arguments{"--roomid=x \"y\" z\\"};
    // toStdString yields UTF-8. The multi-byte characters must come through unchanged, split only
    // at the blank.
    QTest::newRow("UTF-8") << QStringLiteral("房间 1") << Arguments{"房间", "1"};
}

void tst_ShellExecute::splitsByWindowsRules()
{
    QFETCH(QString, parameters);
    QFETCH(Arguments, arguments);
    QCOMPARE(zvsys::splitCommandLine(parameters.toStdString()), arguments);
}

void tst_ShellExecute::startsProgramDetached()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A descriptor without close-on-exec, as the started program must not get it.
    const int fd = ::open("/dev/null", O_RDONLY);
    QVERIFY(fd >= 3);

    // With sh -c, $0 and $1 are the first two arguments after the script. So the first output line
    // shows how the parameters were split.
    const QString script = QStringLiteral(
        "{ echo \"$0|$1\"; if [ -e /proc/self/fd/%1 ]; then echo inherited; else echo closed; fi; }"
        " > out.partial && mv out.partial out").arg(fd);
    // The script's own quotes become \", so splitting keeps the whole script as one argument.
    const QString parameters = QStringLiteral("-c \"%1\" \"first arg\" second")
        .arg(QString(script).replace(QLatin1Char('"'), QStringLiteral("\\\"")));

    const std::uintptr_t result = zvsys::shellExecute("open", "/bin/sh", parameters.toStdString(),
                                                      dir.path().toStdString(), zvsys::Show);
    ::close(fd);
    QVERIFY(result > 32);

    // Not our child: nothing is left for us to wait for.
    errno = 0;
    // waitpid(-1, WNOHANG) failing with ECHILD shows this process has no child left, neither
    // running nor zombie.
    QCOMPARE(::waitpid(-1, nullptr, WNOHANG), -1);
    QCOMPARE(errno, ECHILD);

    QFile out(dir.filePath(QStringLiteral("out")));
    QTRY_VERIFY_WITH_TIMEOUT(out.exists(), 30000);
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.readAll(), QByteArray("first arg|second\nclosed\n"));
}

// The service raises its own descriptor limit; a program it starts gets the usual one.
void tst_ShellExecute::startedProgramGetsTheStartingDescriptorLimit()
{
    rlimit limit{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Lowering the soft limit to 512 needs a hard limit above 512; RLIM_INFINITY always qualifies.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 512)
        QSKIP("the hard descriptor limit is too low to lower the soft one");
    const rlimit original = limit;
    limit.rlim_cur = 512;
    // 512 becomes the starting soft limit, which the started shell must report after this
    // process's own limit has been raised.
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    unsigned long long before = 0, after = 0;
    // before and after receive the soft limit as it was and as raised. The test expects 512 and
    // then the hard limit.
    const bool raised = zvsys::raiseDescriptorLimit(before, after);

    QTemporaryDir dir;
    const std::uintptr_t result = zvsys::shellExecute(
        "open", "/bin/sh", "-c \"{ ulimit -Sn; } > out.partial && mv out.partial out\"", dir.path().toStdString(),
        zvsys::Show);
    // Restored before the checks, so a failing check below does not leave this process's limit
    // changed.
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &original), 0);
    QVERIFY(raised);
    QCOMPARE(before, 512ull);
    QCOMPARE(after, static_cast<unsigned long long>(original.rlim_max));
    QVERIFY(result > 32);
    QFile out(dir.filePath(QStringLiteral("out")));
    QTRY_VERIFY_WITH_TIMEOUT(out.exists(), 30000);
    QVERIFY(out.open(QIODevice::ReadOnly));
    // ulimit -Sn prints the soft limit the shell received: 512, not the raised value.
    QCOMPARE(out.readAll(), QByteArray("512\n"));
}

// The lock file of the single-instance mutex must not outlive the service on an older kernel
// either. Run in a child process, which alone loses close_range.
void tst_ShellExecute::startedProgramGetsNoDescriptorWithoutCloseRange()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The seccomp filter cannot be removed, so it is installed only in a forked child. The test
    // process keeps a working close_range.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        if (!refuseCloseRange())
            ::_exit(2);
        const int fd = ::open("/dev/null", O_RDONLY);
        const std::string parameters = "-c \"{ if [ -e /proc/self/fd/" + std::to_string(fd)
                                       + " ]; then echo inherited; else echo closed; fi; } > out.partial && mv out.partial out\"";
        const std::uintptr_t result = zvsys::shellExecute("open", "/bin/sh", parameters, dir.path().toStdString(),
                                                          zvsys::Show);
        ::_exit(fd >= 3 && result > 32 ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child could not refuse close_range or start the program");
    QFile out(dir.filePath(QStringLiteral("out")));
    QTRY_VERIFY_WITH_TIMEOUT(out.exists(), 30000);
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.readAll(), QByteArray("closed\n"));
}

void tst_ShellExecute::reportsWindowsErrorCodes_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QString>("file"); // relative to a temporary folder, unless empty
    QTest::addColumn<int>("code");

    // These are the ShellExecute codes: 2 file not found, 3 path not found, 5 access denied, 11
    // bad format, 31 no association.
    QTest::newRow("missing file") << "open" << "missing.exe" << 2;
    QTest::newRow("missing folder") << "open" << "nowhere/missing.exe" << 3;
    QTest::newRow("empty path") << "open" << "" << 2;
    QTest::newRow("not executable") << "open" << "plain.txt" << 5;
    QTest::newRow("a folder") << "open" << "folder" << 5;
    // garbage.exe is made executable below, so this row fails on its contents, not on permission.
    QTest::newRow("not a program") << "open" << "garbage.exe" << 11;
    // The unknown verb gives 31 even for a file that exists.
    QTest::newRow("unknown verb") << "edit" << "garbage.exe" << 31;
}

void tst_ShellExecute::reportsWindowsErrorCodes()
{
    QFETCH(QString, verb);
    QFETCH(QString, file);
    QFETCH(int, code);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    QFile plain(dir.filePath(QStringLiteral("plain.txt")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("text\n");
    plain.close();
    QFile garbage(dir.filePath(QStringLiteral("garbage.exe")));
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write("no program\n");
    garbage.close();
    QVERIFY(garbage.setPermissions(garbage.permissions() | QFileDevice::ExeOwner));

    // An empty file column passes an empty path, not the temporary folder's own path.
    const QString path = file.isEmpty() ? QString() : dir.filePath(file);
    const std::uintptr_t result = zvsys::shellExecute(verb.toStdString(), path.toStdString(),
                                                      "--roomid=1", std::string(), zvsys::Show);
    QCOMPARE(result, static_cast<std::uintptr_t>(code));
}

// A start stuck in the kernel (here: a working directory that its file system has read the
// look-up of and never answers) holds the caller 5 s at most: it is reported as timed out, and
// what there is of it is killed, so that the program cannot start later.
void tst_ShellExecute::startStuckInTheKernelIsGivenUp()
{
    UnansweredFuse fuse;
    QString whyNot;
    // Whatever reason mount reports becomes the skip message.
    if (!fuse.mount(&whyNot))
        QSKIP(qPrintable(whyNot));

    QElapsedTimer clock;
    clock.start();
    const std::uintptr_t result = zvsys::shellExecute("open", "/bin/sh", "-c true",
                                                      QString(fuse.path() + QStringLiteral("/folder")).toStdString(),
                                                      zvsys::Show);
    QCOMPARE(result, std::uintptr_t(zvsys::ShellTimedOut));
    // The bound is 15 s, three times the promised 5 s, so slow scheduling does not fail the test.
    QVERIFY2(clock.elapsed() < 15000, QByteArray::number(clock.elapsed()).constData());
    errno = 0;
    QCOMPARE(::waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD: the stuck start left no child behind for this process to reap.
    QCOMPARE(errno, ECHILD);
    // Killed, not merely waiting: a killed process whose request was read waits uninterruptibly.
    QCOMPARE(fuse.waitingProcesses().size(), 1);
    QTRY_COMPARE(processState(fuse.waitingProcesses().first()), 'D');
}

QTEST_GUILESS_MAIN(tst_ShellExecute)
#include "tst_shellexecute.moc"
