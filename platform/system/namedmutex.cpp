/*
 * Provides a named, per-user lock as an exclusive flock on a file. The file lives in the user's
 * runtime folder, or, when none is set, in a private per-user folder under the temp dir. The
 * winner keeps the open descriptor in the returned NamedMutex until closeHandle. A second creator
 * gets AlreadyExists, and any other failure leaves a text in error with the result untouched.
 */
#include "system.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zvsys {

namespace {

std::string runtimeDir()
{
    const char *dir = std::getenv("XDG_RUNTIME_DIR");
    return (dir && *dir) ? std::string(dir) : std::string();
}

std::string fallbackDir()
{
    const char *tmp = std::getenv("TMPDIR");
    const std::string dir = (tmp && *tmp) ? tmp : "/tmp";
    // With TMPDIR unset and uid 1000 this gives /tmp/zv-runtime-1000.
    return dir + "/zv-runtime-" + std::to_string(getuid());
}

std::string errnoText(int error)
{
    char buf[256];
    // The GNU strerror_r returns a pointer to the text, which may be buf or a static string, and
    // the std::string copies it.
    return strerror_r(error, buf, sizeof buf);
}

// The fallback folder lives in the shared temp dir, where another user may have put something of
// that name first: only a real folder of ours that nobody else can enter is used.
int openPrivateDir(const std::string &dir, std::string &error)
{
    // EEXIST is accepted here; the checks below decide whether an existing entry may be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + errnoText(errno);
        return -1;
    }
    // O_NOFOLLOW refuses a symlink planted under that name, and the owner and mode checks that
    // follow use this descriptor rather than the path.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = dir + " is not a folder of ours: " + errnoText(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != getuid()) {
        error = dir + " belongs to " + ownerText(st.st_uid);
        ::close(fd);
        return -1;
    }
    if ((st.st_mode & 077) != 0) {
        error = dir + " is open to other users";
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::string namedMutexPath(const std::string &name)
{
    const std::string dir = runtimeDir();
    return (dir.empty() ? fallbackDir() : dir) + "/" + name + ".lock";
}

NamedMutex createNamedMutex(const std::string &name)
{
    NamedMutex mutex;
    std::string dir = runtimeDir();
    int dirFd = -1;
    if (dir.empty()) {
        dir = fallbackDir();
        dirFd = openPrivateDir(dir, mutex.error);
    } else {
        dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
            mutex.error = "cannot open " + dir + ": " + errnoText(errno);
    }
    if (dirFd < 0)
        return mutex;

    const std::string file = name + ".lock";
    const int fd = ::openat(dirFd, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Saved before close(), which may change errno.
    const int openError = errno;
    ::close(dirFd);
    if (fd < 0) {
        mutex.error = "cannot open " + dir + "/" + file + ": " + errnoText(openError);
        return mutex;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != getuid()) {
        mutex.error = dir + "/" + file + " belongs to " + ownerText(st.st_uid);
        ::close(fd);
        return mutex;
    }
    // LOCK_NB makes a lock already held through another open file fail at once with EWOULDBLOCK
    // instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            mutex.result = MutexResult::AlreadyExists;
        else
            mutex.error = "cannot lock " + dir + "/" + file + ": " + errnoText(errno);
        ::close(fd);
        return mutex;
    }
    // The lock lasts as long as this descriptor stays open; closeHandle closes it and so releases
    // the lock.
    mutex.handle = fd;
    mutex.result = MutexResult::Created;
    return mutex;
}

void closeHandle(NamedMutex &mutex)
{
    if (mutex.handle >= 0)
        ::close(mutex.handle);
    mutex.handle = -1;
}

} // namespace zvsys
