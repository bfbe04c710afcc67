#include "system.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zvsys {

namespace {
constexpr int StopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int StopDeadlineSeconds = 5; // as the lines in onStopOverdue say

int s_signalPipe[2] = {-1, -1};
// The first stop signal received; 0 while none was.
std::atomic<int> s_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from signal handlers");

// The stop did not end the process in time, whatever holds the main thread.
void onStopOverdue(int)
{
    const int sig = s_stopSignal.load();
    if (sig == 0)
        endProcessBy(SIGALRM); // not ours: as without a handler
    const char *line = sig == SIGTERM ? "zv_service: not stopped 5 s after SIGTERM, ending now\n"
                     : sig == SIGINT  ? "zv_service: not stopped 5 s after SIGINT, ending now\n"
                                      : "zv_service: not stopped 5 s after SIGHUP, ending now\n";
    size_t length = 0;
    while (line[length])
        ++length;
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line, length);
    endProcessBy(sig);
}

void onStopSignal(int sig)
{
    const int savedErrno = errno;
    // The event loop reads the byte; a full pipe already holds a request.
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(s_signalPipe[1], &byte, 1);
    int none = 0;
    if (s_stopSignal.compare_exchange_strong(none, sig)) {
        // A deadline someone else armed (a crash report's) is left to run.
        itimerval running = {};
        if (::getitimer(ITIMER_REAL, &running) == 0 && running.it_value.tv_sec == 0
            && running.it_value.tv_usec == 0) {
            itimerval deadline = {};
            deadline.it_value.tv_sec = StopDeadlineSeconds;
            ::setitimer(ITIMER_REAL, &deadline, nullptr);
        }
    }
    errno = savedErrno;
}
} // namespace

void endProcessBy(int sig)
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

void holdTerminationSignals()
{
    if (s_signalPipe[1] >= 0)
        return;
    // Without the pipe the signals keep their default action: a stop still ends the process.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s_signalPipe) != 0)
        return;

    struct sigaction overdue = {};
    overdue.sa_handler = onStopOverdue;
    ::sigfillset(&overdue.sa_mask);
    ::sigaction(SIGALRM, &overdue, nullptr);

    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : StopSignals)
        ::sigaction(sig, &action, nullptr);
}

void installTerminationHandler(std::function<void()> onTerminate)
{
    static bool installed = false;
    if (installed || s_signalPipe[0] < 0)
        return;
    installed = true;
    auto *notifier = new QSocketNotifier(s_signalPipe[0], QSocketNotifier::Read,
                                        QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [onTerminate](int fd) {
        char bytes[64];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
        onTerminate();
    });
}

} // namespace zvsys
