#include "glprobe.h"

#include <system.h>
#include <threadstack.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

extern char **environ;

namespace zvgl {

namespace {

std::mutex s_seamMutex;
std::string s_program;
int s_deadlineMs = 0;

const char AnswerMagic[] = "zv-opengl-probe 1";

std::string executableDirectory()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return std::string();
    const std::string path(buffer, std::size_t(n));
    return path.substr(0, path.rfind('/') + 1);
}

bool parseInt(const std::string &text, int *value)
{
    if (text.empty() || text.size() > 10)
        return false;
    char *end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < -2147483647L || parsed > 2147483647L)
        return false;
    *value = int(parsed);
    return true;
}

// In the vforked child, before exec: it shares our memory but has its own signal actions, so it
// makes only system calls and puts every caught signal back to its default before unblocking.
[[noreturn]] void execProbe(const char *program, char *const argv[], int answerFd, pid_t parent,
                            unsigned int descriptorLimit)
{
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action = {};
        if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &action) != 0)
            continue;
        if (action.sa_handler != SIG_DFL && (action.sa_handler != SIG_IGN || sig == SIGPIPE)) {
            struct sigaction dfl = {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(sig, &dfl, nullptr);
        }
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Dies with the waiter thread, which lives until the child has ended or been killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127);
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0 || ::dup2(devnull, STDIN_FILENO) < 0)
        ::_exit(127);
    if (answerFd == AnswerDescriptor) {
        ::fcntl(answerFd, F_SETFD, 0);
    } else if (::dup2(answerFd, AnswerDescriptor) < 0) {
        ::_exit(127);
    }
    zvsys::closeDescriptorsFrom(AnswerDescriptor + 1, descriptorLimit);
    ::execve(program, argv, environ);
    ::_exit(127);
}

} // namespace

void setProbeProgram(const std::string &path)
{
    std::lock_guard<std::mutex> lock(s_seamMutex);
    s_program = path;
}

void setProbeDeadline(int msecs)
{
    std::lock_guard<std::mutex> lock(s_seamMutex);
    s_deadlineMs = msecs;
}

std::string encodeAnswer(const ProbeAnswer &answer)
{
    std::string bytes(AnswerMagic, sizeof(AnswerMagic)); // with its NUL
    for (const std::string &field : {std::string(answer.contextCreated ? "1" : "0"),
                                     std::to_string(answer.glewResult), std::string(answer.gl21 ? "1" : "0"),
                                     answer.renderer, answer.version}) {
        // The driver's texts are C strings: they hold no NUL of their own.
        bytes.append(field.c_str());
        bytes.push_back('\0');
    }
    return bytes;
}

bool decodeAnswer(const std::string &bytes, ProbeAnswer *answer)
{
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t end = bytes.find('\0', at);
        if (end == std::string::npos)
            return false;
        fields.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() != 6 || fields[0] != AnswerMagic)
        return false;
    int created = 0;
    int glew = 0;
    int gl21 = 0;
    if (!parseInt(fields[1], &created) || !parseInt(fields[2], &glew) || !parseInt(fields[3], &gl21))
        return false;
    answer->contextCreated = created != 0;
    answer->glewResult = glew;
    answer->gl21 = gl21 != 0;
    answer->renderer = fields[4];
    answer->version = fields[5];
    return true;
}

bool writeAnswer(int fd, const ProbeAnswer &answer)
{
    const std::string bytes = encodeAnswer(answer);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += std::size_t(n);
    }
    return true;
}

ProbeRun::ProbeRun(std::function<void()> done)
    : m_done(std::move(done))
{
    ProbeResult result;
    int deadlineMs = DefaultProbeDeadlineMs;
    {
        std::lock_guard<std::mutex> lock(s_seamMutex);
        result.program = s_program.empty() ? executableDirectory() + ProbeExecutableName : s_program;
        if (s_deadlineMs > 0)
            deadlineMs = s_deadlineMs;
    }
    if (result.program.empty() || result.program[0] != '/' || ::access(result.program.c_str(), X_OK) != 0) {
        result.outcome = ProbeOutcome::Missing;
        finish(result);
        return;
    }
    int answer[2] = {-1, -1};
    if (::pipe2(answer, O_CLOEXEC) != 0) {
        result.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        finish(result);
        return;
    }
    // The waiter never blocks in read: whatever holds the pipe's other end.
    ::fcntl(answer[0], F_SETFL, O_NONBLOCK);
    m_cancelFd = ::eventfd(0, EFD_CLOEXEC);
    if (m_cancelFd < 0) {
        result.error = std::string("cannot make an eventfd: ") + std::strerror(errno);
        ::close(answer[0]);
        ::close(answer[1]);
        finish(result);
        return;
    }
    // The child is started from the waiter thread: its parent-death signal follows that thread.
    auto waiter = [this, program = result.program, answer, deadlineMs] {
        const zvcrash::ThreadSignalStack signalStack;
        char *const argv[] = {const_cast<char *>(program.c_str()), nullptr};
        const unsigned int descriptorLimit = zvsys::descriptorCloseLimit();
        const pid_t parent = ::getpid();
        // No handler of ours may run in the child before it has put the actions back to default:
        // it shares our memory until exec.
        sigset_t all, previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        // No copy of our page tables, and no copy-on-write faults while the service starts up.
        const pid_t child = ::vfork();
        if (child == 0)
            execProbe(program.c_str(), argv, answer[1], parent, descriptorLimit);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::close(answer[1]);
        if (child < 0) {
            ProbeResult failed;
            failed.program = program;
            failed.error = std::string("cannot start a process: ") + std::strerror(errno);
            ::close(answer[0]);
            finish(failed);
            return;
        }
        waitForChild(program, child, answer[0], deadlineMs);
    };
    try {
        m_waiter = std::thread(std::move(waiter));
    } catch (const std::system_error &error) {
        // No thread (the process limit, say): the probe is not started and nothing of it is kept.
        ::close(answer[0]);
        ::close(answer[1]);
        ::close(m_cancelFd);
        m_cancelFd = -1;
        result.error = std::string("cannot start a thread: ") + error.what();
        finish(result);
    }
}

ProbeRun::~ProbeRun()
{
    cancel();
    if (m_cancelFd >= 0)
        ::close(m_cancelFd);
}

void ProbeRun::cancel()
{
    if (m_waiter.joinable()) {
        const std::uint64_t one = 1;
        while (::write(m_cancelFd, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
        m_waiter.join();
    }
}

void ProbeRun::waitForChild(const std::string &program, int childPid, int answerFd, int deadlineMs)
{
    const pid_t child = pid_t(childPid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    ProbeResult result;
    result.program = program;
    result.outcome = ProbeOutcome::NoAnswer;
    std::string bytes;
    bool pipeEnded = false;

    // Until the child's end of the pipe closes (it exits), it writes more than an answer can be,
    // the deadline passes or the run is cancelled.
    for (;;) {
        pollfd fds[2] = {{m_cancelFd, POLLIN, 0}, {answerFd, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        const int ready = left > 0 ? ::poll(fds, 2, int(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            result.outcome = ProbeOutcome::TimedOut;
            break;
        }
        if (fds[0].revents) {
            result.outcome = ProbeOutcome::Cancelled;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(answerFd, buffer, sizeof(buffer));
        if (n > 0 && bytes.size() + std::size_t(n) <= MaxAnswerBytes) {
            bytes.append(buffer, std::size_t(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n != 0)
            bytes.clear();
        pipeEnded = n == 0;
        break;
    }
    ::close(answerFd);

    // A child stuck in the kernel ends not even on SIGKILL: after a second it is left unreaped,
    // and the run is over all the same.
    int status = 0;
    bool ended = pipeEnded && zvsys::waitForChild(child, &status, zvsys::KilledChildWaitMs);
    if (!ended) {
        ::kill(child, SIGKILL);
        ended = zvsys::waitForChild(child, &status, zvsys::KilledChildWaitMs);
    }
    if (!ended)
        result.leftChild = child;
    result.waitStatus = status;
    if (decodeAnswer(bytes, &result.answer))
        result.outcome = ProbeOutcome::Answered;
    finish(result);
}

void ProbeRun::finish(const ProbeResult &result)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
        m_over = true;
    }
    m_overChanged.notify_all();
    if (m_done)
        m_done();
}

bool ProbeRun::wait(int msecs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_overChanged.wait_for(lock, std::chrono::milliseconds(msecs < 0 ? 0 : msecs), [this] { return m_over; });
}

bool ProbeRun::isOver() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_over;
}

ProbeResult ProbeRun::result() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_over ? m_result : ProbeResult();
}

} // namespace zvgl
