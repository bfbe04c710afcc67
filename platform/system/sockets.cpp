/*
 * Creates a Unix-domain listening socket whose name never appears with wider rights and never
 * replaces what already holds it, and tells who owns a path. listenLocalSocket binds in a mkdtemp
 * folder, restricts and listens, hard-links the socket to path and records the device and inode of
 * that link. closeLocalSocket unlinks path only while it still has that identity. wsaStartup just
 * returns 0.
 */
#include "system.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace zvsys {

int wsaStartup(unsigned short)
{
    return 0;
}

namespace {

// Refuses a path that cannot fit with its terminating NUL; the copy includes the NUL.
bool fillAddress(const std::string &path, sockaddr_un &address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

LocalListener listenLocalSocket(const std::string &path, int backlog, int &error)
{
    LocalListener listener;
    sockaddr_un address;
    std::string scratch = path + ".XXXXXX";
    // The scratch name is 9 bytes longer than path, so passing this check means the name bound
    // later fits as well.
    if (!fillAddress(path, address) || !fillAddress(scratch + "/s", address)) {
        error = ENAMETOOLONG;
        return listener;
    }
    // Bound in a folder of its own and made owner-only there, so the name never appears with wider
    // rights; linked into place, so whatever already holds the name is never replaced.
    if (!::mkdtemp(&scratch[0])) {
        error = errno;
        return listener;
    }
    const std::string bound = scratch + "/s";
    // The length was checked above, so this cannot fail.
    fillAddress(bound, address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::chmod(bound.c_str(), S_IRWXU) == 0 && ::listen(fd, backlog) == 0;
    // link fails with EEXIST when path is taken; that is reported as EADDRINUSE.
    if (ok && ::link(bound.c_str(), path.c_str()) != 0) {
        ok = false;
        if (errno == EEXIST)
            errno = EADDRINUSE;
    }
    struct stat st {};
    // Records the identity of the new link, which is that of the bound socket, for
    // closeLocalSocket.
    if (ok && ::lstat(path.c_str(), &st) != 0)
        ok = false;
    // Saved before unlink and rmdir can overwrite errno; the scratch folder is removed in every
    // outcome, and the socket stays reachable through path.
    const int failure = errno;
    ::unlink(bound.c_str());
    ::rmdir(scratch.c_str());
    if (!ok) {
        if (fd >= 0)
            ::close(fd);
        error = failure;
        return listener;
    }
    listener.fd = fd;
    listener.path = path;
    listener.device = st.st_dev;
    listener.inode = st.st_ino;
    error = 0;
    return listener;
}

int acceptLocalSocket(const LocalListener &listener, int &error)
{
    for (;;) {
        // accept4 sets non-blocking and close-on-exec atomically; only EINTR is retried.
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR) {
            error = fd >= 0 ? 0 : errno;
            return fd;
        }
    }
}

void closeLocalSocket(LocalListener &listener)
{
    if (listener.fd < 0)
        return;
    ::close(listener.fd);
    listener.fd = -1;
    // Only the name this listener made: a later instance may already hold it again.
    struct stat st {};
    if (::lstat(listener.path.c_str(), &st) == 0 && st.st_dev == listener.device
        && st.st_ino == listener.inode)
        ::unlink(listener.path.c_str());
}

PathOwner pathOwner(const std::string &path)
{
    PathOwner owner;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return owner;
    owner.exists = true;
    owner.isSocket = S_ISSOCK(st.st_mode);
    owner.uid = st.st_uid;
    // Compared with the real user id.
    owner.ownUser = st.st_uid == getuid();
    owner.userName = userName(st.st_uid);
    return owner;
}

std::string userName(unsigned uid)
{
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buf(16384);
    // A failed or empty lookup, or an entry too large for the 16 KiB buffer, gives the number as
    // text.
    if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

} // namespace zvsys
