#include "system.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zvsys {

std::string namedMutexPath(const std::string &name)
{
    const char *runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDir && *runtimeDir)
        return std::string(runtimeDir) + "/" + name + ".lock";
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = (tmp && *tmp) ? tmp : "/tmp";
    // The temp dir is shared between users: the user id keeps one user's lock from blocking another.
    return dir + "/" + name + "-" + std::to_string(getuid()) + ".lock";
}

NamedMutex createNamedMutex(const std::string &name)
{
    NamedMutex mutex;
    const std::string path = namedMutexPath(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return mutex;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        mutex.result = (errno == EWOULDBLOCK) ? MutexResult::AlreadyExists : MutexResult::Failed;
        ::close(fd);
        return mutex;
    }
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
