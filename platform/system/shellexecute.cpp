#include "system.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zvsys {

std::vector<std::string> splitCommandLine(const std::string &parameters)
{
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool inQuotes = false;
    const std::size_t size = parameters.size();
    std::size_t i = 0;
    while (i < size) {
        const char c = parameters[i];
        if (!inQuotes && (c == ' ' || c == '\t')) {
            if (inArgument) {
                arguments.push_back(current);
                current.clear();
                inArgument = false;
            }
            ++i;
            continue;
        }
        inArgument = true;
        if (c == '\\') {
            std::size_t backslashes = 0;
            while (i < size && parameters[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < size && parameters[i] == '"') {
                current.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    current.push_back('"');
                    ++i;
                }
                // An even run leaves the quote to the next pass.
            } else {
                current.append(backslashes, '\\');
            }
            continue;
        }
        if (c == '"') {
            if (inQuotes && i + 1 < size && parameters[i + 1] == '"') {
                current.push_back('"');
                i += 2;
            } else {
                inQuotes = !inQuotes;
                ++i;
            }
            continue;
        }
        current.push_back(c);
        ++i;
    }
    if (inArgument)
        arguments.push_back(current);
    return arguments;
}

namespace {

std::uintptr_t errorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
        return ShellFileNotFound;
    case ENOTDIR:
        return ShellPathNotFound;
    case ENOEXEC:
        return ShellBadFormat;
    case ENOMEM:
        return ShellOutOfMemory;
    case EAGAIN:
        return ShellOutOfResources;
    default:
        return ShellAccessDenied;
    }
}

std::uintptr_t checkProgram(const std::string &file)
{
    struct stat info;
    if (::stat(file.c_str(), &info) != 0) {
        const int error = errno;
        if (error != ENOENT)
            return errorFromErrno(error);
        // As on Windows: a missing folder is "path not found", a missing file in it "file not found".
        const std::size_t slash = file.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
        return ::stat(folder.c_str(), &info) == 0 ? ShellFileNotFound : ShellPathNotFound;
    }
    if (!S_ISREG(info.st_mode) || ::access(file.c_str(), X_OK) != 0)
        return ShellAccessDenied;
    return ShellExecuteSuccess;
}

// Writes errno to the pipe and ends the child; only async-signal-safe calls.
[[noreturn]] void failChild(int reportFd)
{
    const int error = errno;
    ssize_t written = ::write(reportFd, &error, sizeof error);
    (void)written;
    ::_exit(127);
}

} // namespace

std::uintptr_t shellExecute(const std::string &verb, const std::string &file,
                            const std::string &parameters, const std::string &directory,
                            int showCommand)
{
    (void)showCommand;
    if (!verb.empty() && verb != "open")
        return ShellNoAssociation;
    if (file.empty())
        return ShellFileNotFound;
    const std::uintptr_t check = checkProgram(file);
    if (check != ShellExecuteSuccess)
        return check;

    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<std::string> arguments = splitCommandLine(parameters);
    arguments.insert(arguments.begin(), file);
    std::vector<char *> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const unsigned int descriptorLimit = descriptorCloseLimit();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return ShellOutOfResources;

    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return ShellOutOfResources;
    }
    if (child == 0) {
        // The intermediate child: a new session, then a grandchild that the init process adopts.
        ::close(report[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0)
            failChild(report[1]);
        if (grandchild > 0)
            ::_exit(0);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A started program gets no handle of ours, as on Windows: above all not the lock file
        // of the single-instance mutex, which would otherwise outlive the service.
        closeDescriptorsFrom(3, descriptorLimit, report[1]);
        restoreStartingDescriptorLimit();
        if (!directory.empty() && ::chdir(directory.c_str()) != 0)
            failChild(report[1]);
        ::execv(argv[0], argv.data());
        failChild(report[1]);
    }

    ::close(report[1]);
    // The pipe ends once the program runs (exec closes it) or the start has written why it failed.
    pollfd reported = {report[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ShellStartTimeoutMs);
    int ready;
    do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        ready = left > 0 ? ::poll(&reported, 1, int(left)) : 0;
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        // Stuck in the kernel: given up, and nothing of it may start later. setsid made the
        // intermediate child the leader of the group that the grandchild is in until its exec.
        ::kill(child, SIGKILL);
        ::kill(-child, SIGKILL);
        waitForChild(child, nullptr, KilledChildWaitMs);
        ::close(report[0]);
        return ShellTimedOut;
    }
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // The intermediate child ends right after its fork.
    int status = 0;
    const bool ended = waitForChild(child, &status, KilledChildWaitMs);
    if (got == static_cast<ssize_t>(sizeof error))
        return errorFromErrno(error);
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return ShellOutOfResources;
    return ShellExecuteSuccess;
}

} // namespace zvsys
