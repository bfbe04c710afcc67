/*
 * Serves a test HTTP(S) origin and reads it back as a player. StreamOrigin binds a loopback
 * listener, and its thread then accepts one connection at a time. For each it reads the request
 * head, records the target and the request count, and writes the OriginReply: a raw body or the
 * fillStream stream, plain or chunked, whole or cut. The destructor signals an eventfd that every
 * wait in the thread also polls, which ends any wait that is blocked. StreamPlayer sends a request
 * over a plain socket, keeps body bytes that arrived with the head, and readStreamToEnd checks all
 * it reads against fillStream at the same offsets.
 */
#include "streamorigin.h"

#include "httptestserver.h"

#include <QUrl>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

quint64 mix(quint64 x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Waits up to timeoutMs (-1 waits forever) for events on fd. It is true only when fd is ready and
// stopFd, when given, is not signalled, so a stop request wins over ready data; a timeout or a
// poll error gives false.
bool waitFd(int fd, short events, int stopFd, int timeoutMs)
{
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    const int r = ::poll(fds, stopFd >= 0 ? 2 : 1, timeoutMs);
    return r > 0 && !(stopFd >= 0 && fds[1].revents);
}

} // namespace

// The byte at position p is byte p % 8 of mix(p / 8), lowest byte first, so any stretch can be
// made on its own. For offset 13 and size 5 it writes bytes 5..7 of mix(1), then bytes 0..1 of
// mix(2).
void fillStream(quint64 offset, char *out, size_t size)
{
    size_t i = 0;
    while (i < size) {
        const quint64 word = mix((offset + i) / 8);
        const unsigned shift = static_cast<unsigned>((offset + i) % 8);
        const size_t n = std::min<size_t>(8 - shift, size - i);
        for (size_t k = 0; k < n; ++k)
            out[i + k] = static_cast<char>(word >> (8 * (shift + k)));
        i += n;
    }
}

StreamOrigin::StreamOrigin(const OriginReply &reply, const QString &certFile, const QString &keyFile)
    : m_reply(reply)
    , m_tls(!certFile.isEmpty())
{
    if (m_tls) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx, certFile.toLocal8Bit().constData(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.toLocal8Bit().constData(), SSL_FILETYPE_PEM);
        m_ctx = ctx;
    }
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_port = bindToLoopback(m_listenFd);
    ::listen(m_listenFd, 16);
    // The thread starts last, once the port is known and the socket listens, so url() is usable
    // and clients can connect as soon as construction ends.
    m_thread = std::thread([this] { serve(); });
}

StreamOrigin::~StreamOrigin()
{
    // The eventfd is never read, so it stays signalled and every later waitFd in the thread fails.
    // The thread is joined before the descriptors it polls are closed.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_stopFd, &one, sizeof one);
    m_thread.join();
    ::close(m_listenFd);
    ::close(m_stopFd);
    if (m_ctx)
        SSL_CTX_free(static_cast<SSL_CTX *>(m_ctx));
}

QString StreamOrigin::url(const QString &path) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(m_tls ? "https" : "http").arg(m_port).arg(path);
}

QByteArray StreamOrigin::lastTarget() const
{
    // The serving thread writes m_lastTarget, so reads from the test thread go through the same
    // mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastTarget;
}

void StreamOrigin::serve()
{
    // Connections are served one after another, and a second client waits in the listen backlog
    // until the current one is closed. The loop ends when the stop eventfd fires.
    while (waitFd(m_listenFd, POLLIN, m_stopFd, -1)) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serveConnection(fd);
        ::close(fd);
    }
}

bool StreamOrigin::sendAll(int fd, void *ssl, const char *data, size_t size)
{
    while (size > 0) {
        // Under TLS, SSL_write blocks on the socket, so writerBlocked is not updated on this path.
        if (ssl) {
            const int r = SSL_write(static_cast<SSL *>(ssl), data, static_cast<int>(size));
            if (r <= 0)
                return false;
            data += r;
            size -= static_cast<size_t>(r);
            continue;
        }
        // MSG_DONTWAIT makes a full socket buffer show up as EAGAIN, which sets m_blocked before
        // waiting for room. MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. A
        // zero return, or any error other than EINTR, gives false.
        const ssize_t r = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            m_blocked = false;
            data += r;
            size -= static_cast<size_t>(r);
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_blocked = true;
            if (!waitFd(fd, POLLOUT, m_stopFd, -1))
                return false;
        } else if (!(r < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

void StreamOrigin::serveConnection(int fd)
{
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    if (m_tls) {
        ssl.reset(SSL_new(static_cast<SSL_CTX *>(m_ctx)));
        SSL_set_fd(ssl.get(), fd);
        // The handshake waits at most 10 s for the client's first bytes, and gives up when the
        // origin is stopped.
        if (!waitFd(fd, POLLIN, m_stopFd, 10000) || SSL_accept(ssl.get()) != 1)
            return;
    }
    QByteArray request;
    while (!request.contains("\r\n\r\n")) {
        char buf[4096];
        // Under TLS the poll is skipped, because bytes the SSL object already holds do not show on
        // the socket.
        if (!m_tls && !waitFd(fd, POLLIN, m_stopFd, 10000))
            return;
        const int n = m_tls ? SSL_read(ssl.get(), buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
        if (n <= 0)
            return;
        request.append(buf, n);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastTarget = HttpTestRequest::fromHead(request.left(request.indexOf("\r\n\r\n"))).target;
    }
    ++m_requests;

    const OriginReply &r = m_reply;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + " Origin\r\nContent-Type: video/x-flv\r\n";
    if (!r.location.isEmpty())
        head += "Location: " + r.location + "\r\n";
    // Chunked wins over a raw body's length, which wins over the announced length, and an endless
    // stream never gets Content-Length. With Connection: close, the closing connection marks the
    // end of a body that has no length.
    if (r.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (!r.rawBody.isEmpty())
        head += "Content-Length: " + QByteArray::number(r.rawBody.size()) + "\r\n";
    else if (r.announceLength && !r.endless)
        head += "Content-Length: " + QByteArray::number(r.length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!sendAll(fd, ssl.get(), head.constData(), size_t(head.size())))
        return;
    if (!r.rawBody.isEmpty()) {
        sendAll(fd, ssl.get(), r.rawBody.constData(), size_t(r.rawBody.size()));
        return;
    }

    std::unique_ptr<char[]> block(new char[256 * 1024 + 64]);
    quint64 offset = 0;
    int chunkNumber = 0;
    // An endless stream takes the largest quint64 as its length. Each pass sends at most 256 KiB,
    // less when the length or cutAfter comes first; with cutAfter 1000 and length 5000, the
    // connection closes after 1000 body bytes.
    const quint64 total = r.endless ? std::numeric_limits<quint64>::max() : r.length;
    while (offset < total && offset < r.cutAfter) {
        size_t n = size_t(std::min<quint64>({256 * 1024, total - offset, r.cutAfter - offset}));
        if (r.chunked) {
            // Sizes from 1 byte to about 200 KiB, so chunk lines straddle the reader's blocks.
            n = std::min<size_t>(n, 1 + (mix(quint64(chunkNumber)) % (200 * 1024)));
            char line[64];
            // The size is written in hex, so 204800 bytes gives "32000". Every third chunk,
            // starting with the first, carries ";ext=1".
            const int len = std::snprintf(line, sizeof line, "%zx%s\r\n", n, chunkNumber % 3 ? "" : ";ext=1");
            if (!sendAll(fd, ssl.get(), line, size_t(len)))
                return;
        }
        fillStream(offset, block.get(), n);
        if (!sendAll(fd, ssl.get(), block.get(), n))
            return;
        if (r.chunked && !sendAll(fd, ssl.get(), "\r\n", 2))
            return;
        offset += n;
        // m_sent counts only body bytes, not chunk lines or headers, and bytesSent reads it from
        // the test thread.
        m_sent += n;
        ++chunkNumber;
    }
    // The zero chunk and the trailer go out only when the full length was sent, so a chunked
    // stream that is cut ends without them.
    if (r.chunked && offset == total)
        sendAll(fd, ssl.get(), "0\r\nX-Trailer: done\r\n\r\n", 23);
    if (ssl)
        SSL_shutdown(ssl.get());
}

int bindToLoopback(int fd)
{
    // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
    // back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool StreamPlayer::open(const QString &url, const QByteArray &method)
{
    // Any earlier connection is closed first. The host must be an IPv4 literal and the scheme is
    // not used, so only plain HTTP works. The head is read with at most 60 s per wait; bytes after
    // the blank line go to m_pending, and the status is the three digits after "HTTP/1.1 ", such
    // as 200.
    close();
    const QUrl u(url);
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(u.port()));
    ::inet_pton(AF_INET, u.host().toLatin1().constData(), &address.sin_addr);
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return false;
    const QByteArray request = method + ' ' + u.path(QUrl::FullyEncoded).toLatin1()
        + (u.hasQuery() ? '?' + u.query(QUrl::FullyEncoded).toLatin1() : QByteArray())
        + " HTTP/1.1\r\nHost: " + u.authority().toLatin1() + "\r\nConnection: close\r\n\r\n";
    if (::send(m_fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        return false;
    while (!m_head.contains("\r\n\r\n")) {
        char buf[4096];
        if (!waitFd(m_fd, POLLIN, -1, 60000))
            return false;
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        m_head.append(buf, int(n));
    }
    const int end = m_head.indexOf("\r\n\r\n");
    m_pending = m_head.mid(end + 4);
    m_head.truncate(end);
    m_status = m_head.mid(9, 3).toInt();
    return true;
}

QByteArray StreamPlayer::header(const QByteArray &name) const
{
    // Each line is split on '\n' and trimmed, which drops the '\r'. Names match regardless of
    // case, and the first matching line wins.
    for (const QByteArray &line : m_head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

qint64 StreamPlayer::read(char *out, size_t size, int timeoutMs)
{
    // Body bytes that came in with the head are handed out first, without waiting on the socket.
    if (!m_pending.isEmpty()) {
        const size_t n = std::min<size_t>(size, size_t(m_pending.size()));
        std::memcpy(out, m_pending.constData(), n);
        m_pending.remove(0, int(n));
        return qint64(n);
    }
    if (!waitFd(m_fd, POLLIN, -1, timeoutMs))
        return -1;
    const ssize_t n = ::recv(m_fd, out, size, 0);
    return n < 0 ? -1 : qint64(n);
}

qint64 StreamPlayer::readStreamToEnd(int timeoutMs)
{
    std::unique_ptr<char[]> got(new char[256 * 1024]);
    std::unique_ptr<char[]> expected(new char[256 * 1024]);
    quint64 offset = 0;
    for (;;) {
        const qint64 n = read(got.get(), 256 * 1024, timeoutMs);
        if (n < 0)
            return -1;
        if (n == 0)
            return qint64(offset);
        // Each read is checked against the stream at the same offset, so a gap, a repeat or a
        // wrong byte anywhere shows up as a mismatch.
        fillStream(offset, expected.get(), size_t(n));
        if (std::memcmp(got.get(), expected.get(), size_t(n)) != 0)
            return -1;
        offset += quint64(n);
    }
}

void StreamPlayer::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Resetting every field lets the same player be opened again.
    m_fd = -1;
    m_status = 0;
    m_head.clear();
    m_pending.clear();
}
