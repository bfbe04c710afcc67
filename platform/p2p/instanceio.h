#pragma once

// Socket I/O for one instance's relay (internal to the P2P layer): every wait also ends as soon as
// the instance is stopped.

#include "relaysupport.h"

#include <cstddef>
#include <string>

#include <openssl/ssl.h>

namespace cvbyte {

struct RelayInstance;

// A socket, with its TLS session when it has one; closed with the object.
struct Connection final
{
    int fd = -1;
    SSL *ssl = nullptr;

    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() { close(); }

    void close();
};

enum class Io { Ok, Eof, Failed, TlsFailed, TimedOut, Stopped, PeerGone };

class InstanceIo final
{
public:
    explicit InstanceIo(RelayInstance &instance);

    bool stopping() const;
    int wakeFd() const;
    // Waits for the events on fd until the deadline; with a watchFd, also ends when that peer
    // hangs up (PeerGone).
    Io wait(int fd, short events, Clock::time_point deadline, int watchFd = -1);
    Io readSome(Connection &c, char *buf, size_t cap, size_t &got, Clock::time_point deadline,
                int watchFd = -1);
    Io writeAll(Connection &c, const char *data, size_t size, Clock::time_point deadline);
    // Why the last TLS step on the connection failed, readably.
    static std::string tlsErrorText(const Connection &c);

private:
    RelayInstance &m_instance;
};

} // namespace cvbyte
