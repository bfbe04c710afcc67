/*
 * Reads settings files without ever waiting in open on a FIFO or device and without loading a file
 * above SettingsFileCap. examine opens the path non-blocking, classifies it with fstat and reads
 * it in chunks. readSettingsFile wraps examine and keeps, under a process-wide mutex, the last
 * refusal reason per path, which sets repeated. openStandardDescriptors puts /dev/null on any of
 * descriptors 0 to 2 that is closed.
 */
#include "system.h"

#include "filetexts.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zvsys {

namespace {

std::string tooLargeText(const std::string &path)
{
    return path + " is larger than " + std::to_string(SettingsFileCap) + " bytes, too large for a settings file";
}

SettingsFile examine(const std::string &path, bool wantBytes)
{
    SettingsFile file;
    // O_NONBLOCK lets a FIFO without a writer open at once; O_NOCTTY keeps a terminal from
    // becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved first, because the stat below may overwrite it.
        const int error = errno;
        struct stat st {};
        if (error == ENOENT) {
            file.state = SettingsFileState::Missing;
        } else if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            // A socket cannot be opened at all (ENXIO).
            file.state = SettingsFileState::NotRegular;
            file.error = path + " is " + kindText(st.st_mode) + ", not a regular file";
        } else {
            file.state = SettingsFileState::Unreadable;
            file.error = "cannot open " + path + ": " + errnoText(error);
        }
        return file;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        file.state = SettingsFileState::Unreadable;
        file.error = "cannot examine " + path + ": " + errnoText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        file.state = SettingsFileState::NotRegular;
        file.error = path + " is " + kindText(st.st_mode) + ", not a regular file";
    } else if (st.st_size > SettingsFileCap) {
        file.state = SettingsFileState::TooLarge;
        file.error = tooLargeText(path);
    } else {
        file.state = SettingsFileState::Regular;
        if (wantBytes)
            file.bytes.reserve(std::size_t(st.st_size));
        char buffer[16384];
        while (wantBytes) {
            // One byte past the cap shows a file that grew since fstat.
            const std::size_t room = std::size_t(SettingsFileCap) + 1 - file.bytes.size();
            const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                file.state = SettingsFileState::Unreadable;
                file.error = "cannot read " + path + ": " + errnoText(errno);
                file.bytes.clear();
                break;
            }
            // End of file; a file that shrank since fstat still reads as Regular with fewer bytes.
            if (n == 0)
                break;
            file.bytes.append(buffer, std::size_t(n));
            if (file.bytes.size() > std::size_t(SettingsFileCap)) {
                file.state = SettingsFileState::TooLarge;
                file.error = tooLargeText(path);
                file.bytes.clear();
                break;
            }
        }
    }
    ::close(fd);
    return file;
}

} // namespace

SettingsFile readSettingsFile(const std::string &path, bool wantBytes)
{
    SettingsFile file = examine(path, wantBytes);

    // Never destroyed: a thread may read a file while the process exits.
    static std::mutex &mutex = *new std::mutex;
    static auto &refused = *new std::map<std::string, std::string>; // path -> the reason reported last
    std::lock_guard<std::mutex> lock(mutex);
    if (!file.refused()) {
        // A successful or missing read forgets the path, so a later refusal is reported again.
        refused.erase(path);
    } else {
        const auto it = refused.find(path);
        // repeated is set only for the same reason as the last refusal; a new reason is reported
        // and replaces the old one.
        file.repeated = it != refused.end() && it->second == file.error;
        refused[path] = file.error;
    }
    return file;
}

void openStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // F_GETFD fails with EBADF only on a closed descriptor; any other outcome leaves fd alone.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor: fd itself, as those below it are open.
        const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
        // When /dev/null cannot be opened, fd stays closed.
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

} // namespace zvsys
