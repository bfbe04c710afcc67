/*
 * Starts the benchmark's Xvfb through ZV_WORLD_SCRIPT with "--xvfb", reads the display number the
 * script writes back on a pipe, and keeps the child's pid so that the destructor can end it.
 */
#include "benchdisplay.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

bool BenchDisplay::start()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    // The write end of the pipe stays open across exec, and its number is passed as the script's
    // argument, so the script can hand it on for the display number.
    const pid_t pid = ::fork();
    // The child's output goes to /dev/null. Exit status 127 means bash could not be started.
    if (pid == 0) {
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        const QByteArray fd = QByteArray::number(fds[1]);
        ::execlp("bash", "bash", ZV_WORLD_SCRIPT, "--xvfb", fd.constData(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has already closed its write end. If the child dies without writing, poll then
    // reports a hang-up and read returns 0, so start fails quickly instead of waiting the full 10
    // s.
    if (pid < 0) {
        ::close(fds[0]);
        return false;
    }
    m_pid = pid;
    // As tests/run-isolated.sh does: an Xvfb that has not named its display in 10 s never will.
    pollfd ready{fds[0], POLLIN, 0};
    char buffer[32] = {};
    // At most 31 bytes are read, leaving the zero at the end of the buffer.
    const ssize_t n = ::poll(&ready, 1, 10000) == 1 ? ::read(fds[0], buffer, sizeof buffer - 1) : -1;
    ::close(fds[0]);
    if (n <= 0)
        return false;
    // For example, "99\n" becomes ":99".
    m_display = QByteArray(buffer, int(n)).trimmed().prepend(':');
    return true;
}

BenchDisplay::~BenchDisplay()
{
    // m_pid is set as soon as the fork succeeds, so a child whose display never came back is still
    // terminated and reaped here.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}
