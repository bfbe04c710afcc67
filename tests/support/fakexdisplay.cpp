/*
 * Serves fake X displays on an abstract Unix socket. listen binds the first free display number
 * and, for the Vanishing kind, starts one thread. That thread accepts a single client, relays its
 * connection set-up to the real display's filesystem socket and the reply back, then closes both
 * sides. The destructor sets m_stop and joins the thread before closing the listener.
 */
#include "fakexdisplay.h"

#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

sockaddr_un socketAddress(const QByteArray &path, bool abstract, socklen_t *length)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is zeroed by the initializer, so a filesystem path gets its terminating NUL without
    // writing it.
    const int offset = abstract ? 1 : 0; // an abstract name starts with a NUL
    std::memcpy(address.sun_path + offset, path.constData(), std::size_t(path.size()));
    *length = socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(offset + path.size()) + (abstract ? 0 : 1));
    return address;
}

// Reads exactly size bytes, waiting at most 10 s for each part.
bool readExactly(int fd, char *buffer, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return false;
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n <= 0)
            return false;
        got += std::size_t(n);
    }
    return true;
}

bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

std::size_t padded(std::size_t n)
{
    // The value is rounded up to a multiple of 4, so 5 becomes 8 and 8 stays 8.
    return (n + 3) & ~std::size_t(3);
}

// A 16-bit field of the connection set-up in the client's byte order.
std::size_t field16(const char *at, bool littleEndian)
{
    const auto *b = reinterpret_cast<const unsigned char *>(at);
    return littleEndian ? std::size_t(b[0] | (b[1] << 8)) : std::size_t((b[0] << 8) | b[1]);
}

} // namespace

FakeXDisplay::FakeXDisplay(Kind kind, const QByteArray &realDisplay)
    : m_kind(kind)
    , m_realDisplay(realDisplay)
{
}

FakeXDisplay::~FakeXDisplay()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

bool FakeXDisplay::listen()
{
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0)
        return false;
    // The search starts at 4000 plus pid modulo 1000 (pid 12345 starts at 4345) so that concurrent
    // runs try different numbers first. A taken number fails bind, and the next one is tried, up
    // to 5999.
    for (int number = 4000 + int(::getpid() % 1000); number < 6000; ++number) {
        socklen_t length = 0;
        const sockaddr_un address =
            socketAddress(QByteArray("/tmp/.X11-unix/X").append(QByteArray::number(number)), true, &length);
        if (::bind(m_listener, reinterpret_cast<const sockaddr *>(&address), length) == 0) {
            if (::listen(m_listener, 16) != 0)
                return false;
            m_display = QByteArray(":").append(QByteArray::number(number));
            // Silent gets no thread: the connection waits in the backlog and is never accepted, so
            // a client gets no answer.
            if (m_kind == Vanishing)
                m_thread = std::thread([this] { passSetUpAndClose(); });
            return true;
        }
    }
    return false;
}

void FakeXDisplay::passSetUpAndClose()
{
    pollfd p{m_listener, POLLIN, 0};
    // Polling in 100 ms steps lets the destructor's m_stop end the wait within a tenth of a
    // second.
    while (!m_stop && ::poll(&p, 1, 100) == 0) {
    }
    if (m_stop)
        return;
    const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    // ":1.0" gives "1", the part of the real display that names its socket.
    QByteArray number = m_realDisplay.mid(1);
    if (number.contains('.'))
        number.truncate(number.indexOf('.'));
    const sockaddr_un address = socketAddress(QByteArray("/tmp/.X11-unix/X").append(number), false, &length);
    if (server >= 0 && ::connect(server, reinterpret_cast<const sockaddr *>(&address), length) == 0) {
        // Client: byte order, unused, version (4), name and data lengths, unused; name, data.
        char request[4096];
        if (readExactly(client, request, 12)) {
            const bool little = request[0] == 'l';
            // The name and data are each padded to 4 bytes. A name of 18 bytes and data of 16 give
            // 20 + 16 = 36 more bytes. A request larger than the buffer is not relayed.
            const std::size_t rest = padded(field16(request + 6, little)) + padded(field16(request + 8, little));
            if (rest <= sizeof(request) - 12 && readExactly(client, request + 12, rest)
                && writeAll(server, request, 12 + rest)) {
                // Server: status, reason length, version (4), length in 4-byte units, then the data.
                char header[8];
                if (readExactly(server, header, 8)) {
                    QByteArray reply(header, 8);
                    // The reply's length field is read in the client's byte order because the
                    // server answers in that order. A value of 6 makes the reply 8 + 24 bytes.
                    reply.resize(int(8 + 4 * field16(header + 6, little)));
                    if (readExactly(server, reply.data() + 8, std::size_t(reply.size() - 8)))
                        writeAll(client, reply.constData(), std::size_t(reply.size()));
                }
            }
        }
    }
    // Both sockets are closed after one set-up, which is what makes the client's next request
    // fail. No further client is accepted.
    if (server >= 0)
        ::close(server);
    ::close(client);
}
