/*
 * Wraps one instance's sockets so that each blocking step is a nonblocking attempt followed by a
 * poll that also watches the instance's wake descriptor. readSome and writeAll try recv/send or
 * SSL_read/SSL_write and map the outcome to an Io code. When the socket would block, they call
 * wait, which returns Stopped as soon as the stopping flag is set or wakeFd becomes readable.
 * Connection owns a descriptor and an optional SSL session and releases both in close.
 */
#include "instanceio.h"

#include "relayinstance.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cvbyte {

void Connection::close()
{
    // SSL_free leaves the descriptor given to SSL_set_fd open, so the descriptor is closed on its
    // own below.
    if (ssl) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

InstanceIo::InstanceIo(RelayInstance &instance)
    : m_instance(instance)
{
}

bool InstanceIo::stopping() const
{
    return m_instance.stopping;
}

int InstanceIo::wakeFd() const
{
    return m_instance.wakeFd;
}

Io InstanceIo::wait(int fd, short events, Clock::time_point deadline, int watchFd)
{
    for (;;) {
        pollfd fds[3] = {{fd, events, 0}, {m_instance.wakeFd, POLLIN, 0}, {watchFd, POLLRDHUP, 0}};
        // Without a watchFd only two entries are polled, so the unused third slot is ignored.
        const int r = ::poll(fds, watchFd >= 0 ? 3 : 2, pollTimeout(deadline));
        // A signal restarts the poll against the same deadline, so interruptions do not lengthen
        // the wait.
        if (r < 0 && errno == EINTR)
            continue;
        // A stop is checked before failure and timeout, so it wins even when poll also failed or
        // expired.
        if (m_instance.stopping || fds[1].revents)
            return Io::Stopped;
        if (r < 0)
            return Io::Failed;
        if (r == 0)
            return Io::TimedOut;
        // A hang-up of the watched peer wins over readiness on fd.
        if (watchFd >= 0 && fds[2].revents)
            return Io::PeerGone;
        return Io::Ok; // readiness or an error condition, which the next call on fd reports
    }
}

Io InstanceIo::readSome(Connection &c, char *buf, size_t cap, size_t &got, Clock::time_point deadline,
                        int watchFd)
{
    for (;;) {
        if (m_instance.stopping)
            return Io::Stopped;
        short events = POLLIN;
        if (c.ssl) {
            // Clears the error queue and errno so that SSL_get_error and the errno test below see
            // only this call.
            ERR_clear_error();
            errno = 0;
            const int r = SSL_read(c.ssl, buf, static_cast<int>(std::min<size_t>(cap, INT32_MAX)));
            if (r > 0) {
                got = static_cast<size_t>(r);
                return Io::Ok;
            }
            const int e = SSL_get_error(c.ssl, r);
            if (e == SSL_ERROR_ZERO_RETURN)
                return Io::Eof;
            // TLS may need to write before it can read, so the wait is switched to POLLOUT.
            if (e == SSL_ERROR_WANT_WRITE)
                events = POLLOUT;
            else if (e != SSL_ERROR_WANT_READ)
                return e == SSL_ERROR_SYSCALL && errno != 0 ? Io::Failed : Io::TlsFailed;
        } else {
            const ssize_t r = ::recv(c.fd, buf, cap, 0);
            if (r > 0) {
                got = static_cast<size_t>(r);
                return Io::Ok;
            }
            if (r == 0)
                return Io::Eof;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return Io::Failed;
        }
        // On would-block, wait; Ok loops back to retry the read.
        const Io w = wait(c.fd, events, deadline, watchFd);
        if (w != Io::Ok)
            return w;
    }
}

Io InstanceIo::writeAll(Connection &c, const char *data, size_t size, Clock::time_point deadline)
{
    while (size > 0) {
        if (m_instance.stopping)
            return Io::Stopped;
        short events = POLLOUT;
        if (c.ssl) {
            ERR_clear_error();
            const int r = SSL_write(c.ssl, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
            if (r > 0) {
                data += r;
                size -= static_cast<size_t>(r);
                continue;
            }
            const int e = SSL_get_error(c.ssl, r);
            if (e == SSL_ERROR_WANT_READ)
                events = POLLIN;
            else if (e != SSL_ERROR_WANT_WRITE)
                return Io::TlsFailed;
        } else {
            // MSG_NOSIGNAL makes a closed peer give EPIPE, which maps to Failed, instead of
            // raising SIGPIPE.
            const ssize_t r = ::send(c.fd, data, size, MSG_NOSIGNAL);
            if (r > 0) {
                data += r;
                size -= static_cast<size_t>(r);
                continue;
            }
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return Io::Failed;
        }
        // Writes watch no second peer.
        const Io w = wait(c.fd, events, deadline);
        if (w != Io::Ok)
            return w;
    }
    return Io::Ok;
}

std::string InstanceIo::tlsErrorText(const Connection &c)
{
    // A failed certificate check is reported before whatever is in the error queue.
    const long verify = c.ssl ? SSL_get_verify_result(c.ssl) : X509_V_OK;
    if (verify != X509_V_OK)
        return X509_verify_cert_error_string(verify);
    const unsigned long e = ERR_peek_error();
    // An empty queue here means the peer closed during the handshake.
    if (e == 0)
        return "connection closed during the TLS exchange";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

} // namespace cvbyte
