#include "faultguard.h"

#include <csetjmp>
#include <csignal>
#include <mutex>

namespace zvsys {

namespace {
constexpr int FaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int FaultSignalCount = sizeof(FaultSignals) / sizeof(FaultSignals[0]);

std::mutex s_installMutex;
int s_activeGuards = 0;
struct sigaction s_saved[FaultSignalCount];

thread_local sigjmp_buf *t_guard = nullptr;

int indexOf(int sig)
{
    for (int i = 0; i < FaultSignalCount; ++i) {
        if (FaultSignals[i] == sig)
            return i;
    }
    return -1;
}

void onFault(int sig, siginfo_t *info, void *context)
{
    if (sigjmp_buf *guard = t_guard) {
        t_guard = nullptr;
        siglongjmp(*guard, sig);
    }

    // Not ours: hand the fault to whoever had the signal before the guard.
    const int i = indexOf(sig);
    const struct sigaction &previous = s_saved[i < 0 ? 0 : i];
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler == SIG_IGN)
        return;
    if (previous.sa_handler == SIG_DFL) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(sig, &dfl, nullptr);
        // Pending until this handler returns, then the default action ends the process.
        ::raise(sig);
        return;
    }
    previous.sa_handler(sig);
}

void enterGuard()
{
    std::lock_guard<std::mutex> lock(s_installMutex);
    if (s_activeGuards++ > 0)
        return;
    struct sigaction action = {};
    action.sa_sigaction = onFault;
    sigemptyset(&action.sa_mask);
    // SA_ONSTACK: use the alternate stack when the thread has one (a crash reporter's).
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int i = 0; i < FaultSignalCount; ++i)
        ::sigaction(FaultSignals[i], &action, &s_saved[i]);
}

void leaveGuard()
{
    std::lock_guard<std::mutex> lock(s_installMutex);
    if (--s_activeGuards > 0)
        return;
    for (int i = 0; i < FaultSignalCount; ++i)
        ::sigaction(FaultSignals[i], &s_saved[i], nullptr);
}
} // namespace

int runGuarded(void (*fn)(void *), void *data)
{
    enterGuard();
    sigjmp_buf *const outer = t_guard;
    sigjmp_buf guard;
    // Saving the signal mask unblocks the fault signal again when the handler jumps back.
    const int fault = sigsetjmp(guard, 1);
    if (fault == 0) {
        t_guard = &guard;
        fn(data);
    }
    t_guard = outer;
    leaveGuard();
    return fault;
}

} // namespace zvsys
