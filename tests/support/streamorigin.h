#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

// The stream every origin below sends: byte i is a fixed pseudo-random function of i, so a reader
// can check any stretch without keeping the whole stream.
void fillStream(quint64 offset, char *out, size_t size);

// Binds the socket to 127.0.0.1 on a port the system picks; returns that port, or 0 on failure.
int bindToLoopback(int fd);

struct OriginReply
{
    int status = 200;
    quint64 length = 0;         // body bytes
    bool announceLength = true; // Content-Length header (ignored when chunked)
    bool chunked = false;       // chunks of varying sizes, with extensions and a trailer
    bool endless = false;       // sends until the peer goes away
    quint64 cutAfter = std::numeric_limits<quint64>::max(); // closes after this many body bytes
    QByteArray location;        // Location header
    QByteArray rawBody;         // sent as the body instead of the stream when not empty
};

// An HTTP(S) origin on 127.0.0.1 (a port the system picks), served by a thread of its own with
// plain sockets, so it streams at full speed while the test's main thread waits or reads, and a
// reader that stops reading holds the writer back (writerBlocked). HttpTestServer, by contrast,
// answers canned requests on the test's event loop. For HTTPS, certFile and keyFile are PEM files
// such as createHttpTestTls writes.
class StreamOrigin
{
public:
    explicit StreamOrigin(const OriginReply &reply, const QString &certFile = QString(),
                          const QString &keyFile = QString());
    ~StreamOrigin();

    QString url(const QString &path = QStringLiteral("/live/room.flv")) const;
    quint64 bytesSent() const { return m_sent; }
    bool writerBlocked() const { return m_blocked; }
    int requestCount() const { return m_requests; }
    QByteArray lastTarget() const;

private:
    void serve();
    void serveConnection(int fd);
    bool sendAll(int fd, void *ssl, const char *data, size_t size);

    OriginReply m_reply;
    bool m_tls;
    void *m_ctx = nullptr;
    int m_listenFd = -1;
    int m_stopFd = -1;
    int m_port = 0;
    std::atomic<quint64> m_sent{0};
    std::atomic<bool> m_blocked{false};
    std::atomic<int> m_requests{0};
    mutable std::mutex m_mutex;
    QByteArray m_lastTarget;
    std::thread m_thread;
};

// A player: a plain blocking HTTP/1.1 GET over its own socket.
class StreamPlayer
{
public:
    ~StreamPlayer() { close(); }

    // Sends the request and reads the answer's status and header; false on failure.
    bool open(const QString &url, const QByteArray &method = QByteArrayLiteral("GET"));
    int status() const { return m_status; }
    QByteArray header(const QByteArray &name) const;

    // > 0 bytes read, 0 at the end of the stream, -1 on a reset, an error or after timeoutMs.
    qint64 read(char *out, size_t size, int timeoutMs = 60000);
    // Reads to the end, comparing with the stream from offset 0: the number of matching bytes
    // read, or -1 at the first byte that differs or on a failure.
    qint64 readStreamToEnd(int timeoutMs = 60000);
    void close();

private:
    int m_fd = -1;
    int m_status = 0;
    QByteArray m_head;
    QByteArray m_pending; // body bytes read together with the header
};
