// A process that installs crash reporting the way the service does, attaches two graphics cards
// and the OpenGL texts, and then ends the way the first argument says.

#include "crashreporter.h"
#include "minidumper.h"

#include <crash.h>
#include <threadstack.h>

#include <QString>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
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

    if (std::strcmp(mode, "install") == 0)
        return 0;
    if (std::strcmp(mode, "nullwrite") == 0)
        nullWrite();
    else if (std::strcmp(mode, "abort") == 0)
        std::abort();
    else if (std::strcmp(mode, "worker") == 0)
        std::thread(nullWrite).join();
    else if (std::strcmp(mode, "overflow") == 0)
        return recurse(0);
    else if (std::strcmp(mode, "threadoverflow") == 0)
        std::thread(overflowOnThread).join();
    else if (std::strcmp(mode, "qthreadoverflow") == 0) {
        OverflowingThread thread;
        thread.start();
        thread.wait(30000);
    }
    else if (std::strcmp(mode, "twofaults") == 0)
        twoFaults();
    else if (std::strcmp(mode, "reportstalls") == 0) {
        s_fsyncStalls = true;
        nullWrite();
    } else if (std::strcmp(mode, "constructorwaits") == 0)
        faultWhileConstructorWaits();
    else if (std::strcmp(mode, "librarycomesandgoes") == 0)
        faultWhileLibraryComesAndGoes();
    return 3;
}
