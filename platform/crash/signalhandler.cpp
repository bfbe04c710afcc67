#include "signalhandler.h"

#include "moduletable.h"
#include "threadstack.h"

#include <system.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zvcrash {
namespace handler {

PropertySlot properties[MaxProperties];
std::atomic<int> propertyCount{0};
std::atomic<long> propertyWriter{0};
ReportSettings reportSettings;
std::atomic<bool> installed{false};
DumpSettings dumpSettings;
std::atomic<bool> dumpActive{false};

namespace {

constexpr int FatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr int FatalSignalCount = int(sizeof(FatalSignals) / sizeof(FatalSignals[0]));
constexpr int MaxBacktraceFrames = 64;
// How long a thread that faults while another writes its report waits for that one to end the
// process, in case the reporting thread never gets there.
constexpr unsigned int SecondFaultWaitSeconds = 10;
// How long a report may take before the process is ended all the same, with what was written.
constexpr long ReportDeadlineSeconds = 5;
constexpr int WatchdogSignal = SIGALRM;

bool s_inPlace = false;
struct sigaction s_previous[FatalSignalCount];
void *s_altStack = nullptr;
std::atomic<long> s_reportingThread{0};
std::atomic<int> s_fatalSignal{0};
bool s_atLineStart = true;

// The crash report on its way: the watchdog finishes what the handler could not.
enum ReportStage { NoReport, ReportOpen, ReportRenamed };
std::atomic<int> s_reportStage{NoReport};
int s_reportFd = -1;
char s_reportPath[4096 + 256];
char s_finalReportPath[4096 + 256];

struct Writer
{
    int fd;
    void raw(const char *data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            s_atLineStart = data[n - 1] == '\n';
            data += n;
            size -= std::size_t(n);
        }
    }
    void text(const char *s) { raw(s, std::strlen(s)); }
    void number(unsigned long long value, int minDigits = 1, unsigned base = 10)
    {
        const Digits digits(value, minDigits, base);
        raw(digits.text, digits.size);
    }
    void signedNumber(long long value)
    {
        if (value < 0) {
            text("-");
            number(static_cast<unsigned long long>(-(value + 1)) + 1);
        } else {
            number(static_cast<unsigned long long>(value));
        }
    }
};

struct CivilTime
{
    long long year;
    unsigned month, day, hour, minute, second;
};

// Seconds since the epoch to a calendar date, without the C library's time zone machinery.
CivilTime civilTime(long long seconds)
{
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = unsigned(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    CivilTime t;
    t.day = dayOfYear - (153 * mp + 2) / 5 + 1;
    t.month = mp < 10 ? mp + 3 : mp - 9;
    t.year = (long long)yearOfEra + era * 400 + (t.month <= 2 ? 1 : 0);
    t.hour = unsigned(rest / 3600);
    t.minute = unsigned(rest % 3600 / 60);
    t.second = unsigned(rest % 60);
    return t;
}

const char *signalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
    }
}

// --- reports ----------------------------------------------------------------------------------

// The last lines of a report that is not whole; the sender sends it all the same.
void markCutShort(Writer &w, const char *why)
{
    if (!s_atLineStart)
        w.text("\n");
    w.text("[cut short]\n");
    w.text(why);
}

void writeReport(int fd, const char *header, int sig, const siginfo_t *info)
{
    Writer w{fd};
    w.text("zv crash report 1\n");
    w.text(header);
    w.text("signal=");
    w.number(unsigned(sig));
    w.text(" ");
    w.text(signalName(sig));
    w.text("\ncode=");
    w.signedNumber(info ? info->si_code : 0);
    w.text("\naddress=0x");
    w.number(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr), 16, 16);
    w.text("\nprocess=");
    w.number(unsigned(::getpid()));
    w.text("\nthread=");
    w.number(static_cast<unsigned long long>(::syscall(SYS_gettid)));
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const CivilTime t = civilTime(now.tv_sec);
    w.text("\ntime=");
    w.number(static_cast<unsigned long long>(t.year), 4);
    w.text("-");
    w.number(t.month, 2);
    w.text("-");
    w.number(t.day, 2);
    w.text("T");
    w.number(t.hour, 2);
    w.text(":");
    w.number(t.minute, 2);
    w.text(":");
    w.number(t.second, 2);
    w.text("Z\n[properties]\n");
    const int count = propertyCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        const std::size_t length = properties[i].length.load(std::memory_order_acquire);
        w.raw(properties[i].line, length);
    }
    w.text("[backtrace]\n");
    // The unwinder was loaded at install, and the frames are named from the module list: the
    // loader, whose lock another thread may hold for as long as it likes, is never entered.
    void *frames[MaxBacktraceFrames];
    const int depth = ::backtrace(frames, MaxBacktraceFrames);
    takeModules();
    for (int i = 0; i < depth; ++i) {
        TextBuffer line;
        formatFrame(reinterpret_cast<std::uintptr_t>(frames[i]), line);
        w.raw(line.data, line.size);
    }
    w.text("[modules]\n");
    w.raw(moduleText(), moduleTextSize());
    if (modulesCut())
        markCutShort(w, "the module list ends where the loader's list could no longer be read\n");
}

// A file made anew for a report. Whatever already has the name, a link or FIFO included, is not
// opened: no link is followed, no write waits for a reader.
int createReportFile(const char *path)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void writeDump(int sig, const siginfo_t *info)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const CivilTime t = civilTime(now.tv_sec + dumpSettings.utcOffset);
    TextBuffer path;
    path.add(dumpSettings.pathPrefix);
    path.number(static_cast<unsigned long long>(t.year), 4);
    path.add("_");
    path.number(t.month, 2);
    path.add("_");
    path.number(t.day, 2);
    path.add("_");
    path.number(t.hour, 2);
    path.add("_");
    path.number(t.minute, 2);
    path.add("_");
    path.number(t.second, 2);
    path.add(".dmp");
    // The directory may be the shared temp folder, where another user may have put anything.
    const int fd = createReportFile(path.data);
    if (fd < 0)
        return;
    writeReport(fd, dumpSettings.header, sig, info);
    ::close(fd);
}

void writeCrashReport(int sig, const siginfo_t *info)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const CivilTime t = civilTime(now.tv_sec);
    TextBuffer path;
    path.add(reportSettings.folder);
    path.add("/");
    path.number(static_cast<unsigned long long>(t.year), 4);
    path.number(t.month, 2);
    path.number(t.day, 2);
    path.add("-");
    path.number(t.hour, 2);
    path.number(t.minute, 2);
    path.number(t.second, 2);
    path.add("-");
    path.number(unsigned(::getpid()));
    const std::size_t stem = path.size;
    path.add(".tmp");
    TextBuffer finalPath;
    finalPath.add(path.data, stem);
    finalPath.add(".crash");
    std::memcpy(s_reportPath, path.data, path.size + 1);
    std::memcpy(s_finalReportPath, finalPath.data, finalPath.size + 1);
    const int fd = createReportFile(path.data);
    if (fd < 0)
        return;
    s_reportFd = fd;
    s_reportStage.store(ReportOpen);
    writeReport(fd, reportSettings.header, sig, info);
    ::fsync(fd);
    // The sender only picks up whole reports (or those the watchdog marks as cut short). A deadline
    // between the stage's change and the rename waits until the report has its final name.
    sigset_t deadline;
    sigset_t previous;
    ::sigemptyset(&deadline);
    ::sigaddset(&deadline, WatchdogSignal);
    ::sigprocmask(SIG_BLOCK, &deadline, &previous);
    if (s_reportStage.exchange(ReportRenamed) == ReportOpen) {
        ::close(fd);
        ::rename(s_reportPath, s_finalReportPath);
    }
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// --- the sender -------------------------------------------------------------------------------

void endBySignal(int sig)
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // The signal is blocked while its handler runs: it arrives, with the default action, the
    // moment the handler returns.
    ::raise(sig);
}

// Says on standard error that the sender could not be started, from the handler.
void saySenderNotStarted(int error)
{
    TextBuffer line;
    line.addPath(reportSettings.senderPath, std::strlen(reportSettings.senderPath));
    line.add(" could not be started (fork refused, errno ");
    line.number(unsigned(error));
    line.add("): the crash report waits in ");
    line.addPath(reportSettings.folder, std::strlen(reportSettings.folder));
    line.add("\n");
    Writer{STDERR_FILENO}.raw(line.data, line.size);
}

void startSender()
{
    if (const int error = spawnSender())
        saySenderNotStarted(error);
}

// The report is overdue, whatever holds it: what was written is marked, renamed and sent, and the
// process ends by the fault's signal. Any SIGALRM once a crash has begun is this deadline; the
// process-wide one of the fallback may come to any thread and is passed on to the reporting one.
void onReportOverdue(int, siginfo_t *, void *)
{
    const long reporting = s_reportingThread.load();
    if (reporting != ::syscall(SYS_gettid)) {
        ::syscall(SYS_tgkill, ::getpid(), reporting, WatchdogSignal);
        return;
    }
    int open = ReportOpen;
    if (s_reportStage.compare_exchange_strong(open, ReportRenamed)) {
        Writer w{s_reportFd};
        markCutShort(w, "the report was not finished in time after the fault\n");
        ::close(s_reportFd);
        ::rename(s_reportPath, s_finalReportPath);
        startSender();
    }
    zvsys::endProcessBy(s_fatalSignal.load());
}

// A timer that signals this thread alone once the report's time is up; when none can be made
// (the user's queued signals used up), the process's real-time interval timer. From the crash on,
// SIGALRM and that timer are the crash handler's: a stop's deadline there gives way.
void armWatchdog()
{
    struct sigaction action = {};
    action.sa_sigaction = onReportOverdue;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigfillset(&action.sa_mask);
    ::sigaction(WatchdogSignal, &action, nullptr);
    itimerval interval = {};
    ::setitimer(ITIMER_REAL, &interval, nullptr);
    sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = WatchdogSignal;
    event._sigev_un._tid = pid_t(::syscall(SYS_gettid));
    int timer = -1;
    itimerspec deadline = {};
    deadline.it_value.tv_sec = ReportDeadlineSeconds;
    if (::syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer) != 0
        || ::syscall(SYS_timer_settime, timer, 0, &deadline, nullptr) != 0) {
        interval.it_value.tv_sec = ReportDeadlineSeconds;
        ::setitimer(ITIMER_REAL, &interval, nullptr);
    }
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, WatchdogSignal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

void waitForPropertyWriter(long self)
{
    for (int waited = 0; waited < 1000; ++waited) {
        const long writer = propertyWriter.load();
        if (writer == 0 || writer == self)
            return;
        const timespec millisecond{0, 1000000};
        ::nanosleep(&millisecond, nullptr);
    }
}

void onFatalSignal(int sig, siginfo_t *info, void *)
{
    const long self = ::syscall(SYS_gettid);
    long reporting = 0;
    if (!s_reportingThread.compare_exchange_strong(reporting, self)) {
        // Another thread writes its report and then ends the process; this one waits for that
        // rather than end it half-way. (The reporting thread itself has these signals blocked: a
        // fault there is ended by the kernel.)
        if (reporting != self) {
            unsigned int left = SecondFaultWaitSeconds;
            while (left > 0)
                left = ::sleep(left);
        }
        endBySignal(sig);
        return;
    }
    const int savedErrno = errno;
    s_fatalSignal.store(sig);
    armWatchdog();
    waitForPropertyWriter(self);
    if (dumpActive.load())
        writeDump(sig, info);
    if (installed.load()) {
        writeCrashReport(sig, info);
        startSender();
    }
    errno = savedErrno;
    endBySignal(sig);
}

// The first child only forks the sender and exits. It gets a second, and once killed another; a
// child the kernel holds longer is left unreaped. Its exit status is the errno of a refused fork.
int reapForker(pid_t child)
{
    int status = 0;
    if (!zvsys::waitForChild(child, &status, 1000)) {
        ::kill(child, SIGKILL);
        if (!zvsys::waitForChild(child, &status, zvsys::KilledChildWaitMs))
            return 0;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

} // namespace

// Double fork, so the sender is no child of ours, in a session of its own, with no descriptor of
// ours but the standard output and error.
int spawnSender()
{
    if (!reportSettings.senderPath)
        return 0;
    const pid_t child = ::_Fork();
    if (child < 0)
        return errno;
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::_Fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? errno : 0);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : FatalSignals)
            ::sigaction(sig, &dfl, nullptr);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull > 0)
            ::dup2(devnull, 0);
        zvsys::closeDescriptorsFrom(3, reportSettings.descriptorLimit);
        ::execve(reportSettings.senderPath, reportSettings.senderArgv, reportSettings.senderEnvp);
        ::_exit(127);
    }
    return reapForker(child);
}

void putInPlace()
{
    if (s_inPlace)
        return;
    if (!s_altStack) {
        void *stack = ::mmap(nullptr, AlternateStackSize, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (stack != MAP_FAILED)
            s_altStack = stack;
    }
    stack_t current{};
    if (s_altStack && ::sigaltstack(nullptr, &current) == 0
        && ((current.ss_flags & SS_DISABLE) || current.ss_size < AlternateStackSize)) {
        stack_t ours{};
        ours.ss_sp = s_altStack;
        ours.ss_size = AlternateStackSize;
        ::sigaltstack(&ours, nullptr);
    }
    struct sigaction action = {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (int sig : FatalSignals)
        ::sigaddset(&action.sa_mask, sig);
    for (int i = 0; i < FatalSignalCount; ++i)
        ::sigaction(FatalSignals[i], &action, &s_previous[i]);
    s_inPlace = true;
}

void restorePrevious()
{
    if (!s_inPlace)
        return;
    for (int i = 0; i < FatalSignalCount; ++i)
        ::sigaction(FatalSignals[i], &s_previous[i], nullptr);
    s_inPlace = false;
}

bool inPlace()
{
    return s_inPlace;
}

bool reportStarted()
{
    return s_reportingThread.load() != 0;
}

} // namespace handler
} // namespace zvcrash
