/*
 * Waits up to msecs for a child to end, reaping it with non-blocking waitpid. Between tries it
 * polls a pidfd when the kernel provides one, and otherwise sleeps in steps of at most 10 ms.
 */
#include "system.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zvsys {

bool waitForChild(int pid, int *status, int msecs)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(msecs);
    // A negative result leaves the loop on the 10 ms sleep, for example without pidfd support or
    // when the pid no longer exists.
    const int pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
    int ignored = 0;
    pid_t got = 0;
    for (;;) {
        while ((got = ::waitpid(pid, status ? status : &ignored, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (got < 0) {
            // No child to wait for (reaped elsewhere): it has ended, and its pid may be anyone's.
            if (status)
                *status = 0;
            got = pid;
            break;
        }
        // This is checked only after waitpid, so a zero or negative msecs still gets one
        // non-blocking try.
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (got != 0 || left <= 0)
            break;
        if (pidFd >= 0) {
            pollfd ended = {pidFd, POLLIN, 0};
            ::poll(&ended, 1, int(left));
        } else {
            std::this_thread::sleep_for(milliseconds(std::min<long long>(left, 10)));
        }
    }
    if (pidFd >= 0)
        ::close(pidFd);
    return got == pid;
}

} // namespace zvsys
