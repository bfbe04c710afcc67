// A process that installs crash reporting the way the service does, attaches two graphics cards
// and the OpenGL texts, and then ends the way the first argument says; a second argument
// "notimers" leaves the crash handler no POSIX timer.

#include "crashreporter.h"
#include "minidumper.h"

#include <crash.h>
#include <threadstack.h>

#include <QString>
#include <QThread>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int *volatile s_nowhere = nullptr;
volatile int s_keepGoing = 1;

__attribute__((noinline)) void nullWrite()
{
    *s_nowhere = 1;
}

bool reportBeingWritten(const std::string &folder)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (const dirent *entry = ::readdir(dir)) {
        const std::size_t length = std::strlen(entry->d_name);
        if (length > 4 && std::strcmp(entry->d_name + length - 4, ".tmp") == 0)
            found = true;
    }
    ::closedir(dir);
    return found;
}

// The main thread faults; a second thread faults as soon as the main thread's report is being
// written, after leaving the file CRASHCHILD_MARKER names as a sign that it got there.
void twoFaults()
{
    const std::string folder = zvcrash::reportFolder("zv_crashchild");
    std::thread second([folder] {
        while (!reportBeingWritten(folder)) {
        }
        if (const char *marker = std::getenv("CRASHCHILD_MARKER"))
            ::close(::open(marker, O_WRONLY | O_CREAT, 0600));
        nullWrite();
    });
    second.detach();
    nullWrite();
}

__attribute__((noinline)) int recurse(int depth)
{
    volatile char frame[1024];
    frame[0] = char(depth);
    if (!s_keepGoing)
        return frame[0];
    return recurse(depth + 1) + frame[0];
}

// A runaway recursion on a thread started the way the service starts its own.
void overflowOnThread()
{
    const zvcrash::ThreadSignalStack signalStack;
    recurse(0);
}

class OverflowingThread final : public QThread
{
    void run() override { overflowOnThread(); }
};

std::mutex s_heldByFaulter;
std::atomic<bool> s_constructorWaits{false};
std::atomic<bool> s_constructorEntered{false};

// The main thread faults while holding a mutex that the constructor of a library, being loaded on
// another thread, waits for: the loader's lock stays taken for good.
void faultWhileConstructorWaits()
{
    s_constructorWaits = true;
    s_heldByFaulter.lock();
    std::thread([] { ::dlopen(CRASHCHILD_LIBRARY, RTLD_NOW); }).detach();
    while (!s_constructorEntered) {
    }
    nullWrite();
}

// A thread loads and unloads a library without pause and gets a fault at some moment of it, often
// inside dlclose, when the library is unmapped but still listed.
void faultWhileLibraryComesAndGoes()
{
    std::thread loader([] {
        for (;;) {
            if (void *library = ::dlopen(CRASHCHILD_LIBRARY, RTLD_NOW))
                ::dlclose(library);
        }
    });
    ::usleep(useconds_t(20000 + 1000 * (::getpid() % 30)));
    ::pthread_kill(loader.native_handle(), SIGSEGV);
    loader.join();
}

std::atomic<bool> s_fsyncStalls{false};

// No signal may be queued for the user any more, so no POSIX timer can be made: false when this
// system makes one all the same.
bool refuseTimers()
{
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_SIGPENDING, &none) != 0)
        return false;
    sigevent event = {};
    event.sigev_notify = SIGEV_NONE;
    timer_t timer;
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0) {
        ::timer_delete(timer);
        return false;
    }
    return errno == EAGAIN;
}

// From now on the system refuses every fork and thread of this process, as at the process limit.
bool refuseForks()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    const sock_fprog program{sizeof(filter) / sizeof(filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Puts a FIFO, full and with a reader, or a link to CRASHCHILD_VICTIM at every name the report may
// take in the next seconds.
bool plantAtReportNames(bool fifo)
{
    const std::string folder = zvcrash::reportFolder("zv_crashchild");
    const char *victim = std::getenv("CRASHCHILD_VICTIM");
    if (!victim)
        return false;
    const time_t now = ::time(nullptr);
    for (time_t at = now - 1; at <= now + 10; ++at) {
        tm utc{};
        ::gmtime_r(&at, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
        const std::string path = folder + "/" + stamp + "-" + std::to_string(::getpid()) + ".tmp";
        if (!fifo) {
            if (::symlink(victim, path.c_str()) != 0)
                return false;
            continue;
        }
        if (::mkfifo(path.c_str(), 0600) != 0)
            return false;
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0)
            return false;
        const char block[4096] = {};
        while (::write(fd, block, sizeof block) > 0) {
        }
    }
    return true;
}

} // namespace

// The crash layer's fsync: in "reportstalls" mode it never comes back, as on a storage that hangs.
extern "C" int fsync(int fd)
{
    while (s_fsyncStalls)
        ::pause();
    return int(::syscall(SYS_fsync, fd));
}

extern "C" __attribute__((visibility("default"))) void crashchildLibraryLoaded()
{
    if (!s_constructorWaits)
        return;
    s_constructorEntered = true;
    std::lock_guard<std::mutex> lock(s_heldByFaulter);
}

int main(int argc, char *argv[])
{
    const char *mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "minidump") == 0) {
        MiniDumper dumper(QStringLiteral("zv_crashchild"), QStringLiteral("1.0.0.2"));
        nullWrite();
        return 0;
    }

    if (argc > 2 && std::strcmp(argv[2], "notimers") == 0 && !refuseTimers())
        return 5;
    if (std::strcmp(mode, "forkrefused") == 0 && !refuseForks())
        return 6;

    // A descriptor without close-on-exec, locked, as a service's lock file could be: the sender
    // must not hold it.
    if (const char *lockPath = std::getenv("CRASHCHILD_LOCK")) {
        const int fd = ::open(lockPath, O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
            return 4;
    }

    CrashReporter reporter(QStringLiteral("zv_crashchild"), QStringLiteral("1.0.0.2"), nullptr);
    reporter.addGraphicsCard(QStringLiteral("Card A \u00e9"), QStringLiteral("31.0.15.1"), 0);
    reporter.addGraphicsCard(QStringLiteral("Card B"), QStringLiteral("6.1.0"), 1);
    reporter.addCurrentCard(QStringLiteral("llvmpipe (LLVM 15.0.6, 256 bits)"),
                            QStringLiteral("4.5 (Core Profile)\nMesa 22.3.6 \\ line two"));

    const std::string how = mode;
    if (how == "install")
        return 0;
    const bool planted = how == "fifoatreportname" || how == "linkatreportname";
    if (planted && !plantAtReportNames(how == "fifoatreportname"))
        return 7;
    if (how == "nullwrite" || how == "forkrefused" || planted)
        nullWrite();
    else if (how == "abort")
        std::abort();
    else if (how == "worker")
        std::thread(nullWrite).join();
    else if (how == "overflow")
        return recurse(0);
    else if (how == "threadoverflow")
        std::thread(overflowOnThread).join();
    else if (how == "qthreadoverflow") {
        OverflowingThread thread;
        thread.start();
        thread.wait(30000);
    } else if (how == "twofaults")
        twoFaults();
    else if (how == "reportstalls") {
        s_fsyncStalls = true;
        nullWrite();
    } else if (how == "workerreportstalls") {
        s_fsyncStalls = true;
        std::thread(nullWrite).join();
    } else if (how == "constructorwaits")
        faultWhileConstructorWaits();
    else if (how == "librarycomesandgoes")
        faultWhileLibraryComesAndGoes();
    return 3;
}
