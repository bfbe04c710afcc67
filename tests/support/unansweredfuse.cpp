/*
 * Mounts a FUSE file system directly on /dev/fuse, then runs a thread that answers FUSE_INIT and
 * afterwards only records the pid of each request it reads. The thread exists only after a
 * successful mount(). release(), which the destructor also runs, signals the thread's eventfd and
 * joins it. On its way out the thread itself detaches the mount and closes the device, whether it
 * was stopped, ran past lifetimeMs, or hit a failed read.
 */
#include "unansweredfuse.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

UnansweredFuse::UnansweredFuse(int lifetimeMs)
    : m_lifetimeMs(lifetimeMs)
{
}

UnansweredFuse::~UnansweredFuse()
{
    release();
}

bool UnansweredFuse::mount(QString *whyNot)
{
    // whyNot is written without a null check, so callers must pass a string.
    if (::geteuid() != 0) {
        *whyNot = QStringLiteral("mounting a FUSE file system needs root");
        return false;
    }
    m_path = m_dir.path() + QStringLiteral("/mnt");
    if (!m_dir.isValid() || !QDir().mkpath(m_path)) {
        *whyNot = QStringLiteral("no folder for the mount point");
        return false;
    }
    m_fuseFd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (m_fuseFd < 0) {
        *whyNot = QStringLiteral("cannot open /dev/fuse: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // The options hand the kernel the open device descriptor and the mounting user's ids; this
    // process, reading m_fuseFd, is the other end.
    const QByteArray options = QStringLiteral("fd=%1,rootmode=40000,user_id=%2,group_id=%3")
                                   .arg(m_fuseFd).arg(::getuid()).arg(::getgid()).toLatin1();
    if (::mount("zvunanswered", QFile::encodeName(m_path).constData(), "fuse", MS_NOSUID | MS_NODEV,
                options.constData()) != 0) {
        *whyNot = QStringLiteral("mount of a FUSE file system refused: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(m_fuseFd);
        m_fuseFd = -1;
        return false;
    }
    // The eventfd and the thread are made only after a successful mount, so after a failed one
    // release() finds no joinable thread.
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { serve(m_stopFd, m_lifetimeMs); });
    return true;
}

QString UnansweredFuse::path() const
{
    return m_path;
}

QList<qint64> UnansweredFuse::waitingProcesses() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting;
}

void UnansweredFuse::release()
{
    // Nothing happens when no thread runs, so a second call, or a call after a failed mount,
    // returns at once. The write is retried on EINTR so that the stop signal is not lost.
    if (!m_thread.joinable())
        return;
    const std::uint64_t one = 1;
    while (::write(m_stopFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    m_thread.join();
    ::close(m_stopFd);
    m_stopFd = -1;
}

void UnansweredFuse::serve(int stopFd, int lifetimeMs)
{
    // The deadline is fixed once. Each poll waits only for the time left, and once that is spent
    // the loop ends without polling.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetimeMs);
    // Large enough for any request the kernel may send.
    std::vector<char> request(FUSE_MIN_READ_BUFFER + (1 << 20));
    for (;;) {
        pollfd fds[2] = {{m_fuseFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        const int ready = left > 0 ? ::poll(fds, 2, int(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || fds[1].revents)
            break;
        const ssize_t n = ::read(m_fuseFd, request.data(), request.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A failed read, or one shorter than a request header, ends serving.
        if (n < ssize_t(sizeof(fuse_in_header)))
            break;
        fuse_in_header header;
        std::memcpy(&header, request.data(), sizeof header);
        if (header.opcode == FUSE_INIT) {
            // The reply of protocol 7.22: the kernel takes a shorter one for an older minor version.
            struct {
                fuse_out_header out;
                char init[FUSE_COMPAT_22_INIT_OUT_SIZE];
            } reply = {};
            fuse_init_out init = {};
            init.major = FUSE_KERNEL_VERSION;
            init.minor = 22;
            init.max_write = 4096;
            std::memcpy(reply.init, &init, sizeof reply.init);
            // After the header, only the first FUSE_COMPAT_22_INIT_OUT_SIZE bytes of fuse_init_out
            // are sent, and out.error stays 0.
            reply.out.len = sizeof reply;
            reply.out.unique = header.unique;
            if (::write(m_fuseFd, &reply, sizeof reply) != ssize_t(sizeof reply))
                break;
        } else if (header.opcode != FUSE_INTERRUPT) {
            // FUSE_INTERRUPT is skipped and adds no pid. Every other request adds its pid once, so
            // a pid may repeat.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_waiting.append(qint64(header.pid));
        }
    }
    // The mount goes first, then the connection: closing the device aborts every request.
    ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    ::close(m_fuseFd);
    m_fuseFd = -1;
}

char processState(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // "pid (comm) S ...": the name may hold blanks and parentheses.
    const int close = text.lastIndexOf(')');
    // The state letter follows ") " after the last parenthesis, so "123 (a b) S 1" gives 'S'.
    // Missing or short data gives 0.
    return close >= 0 && close + 2 < text.size() ? text.at(close + 2) : 0;
}
