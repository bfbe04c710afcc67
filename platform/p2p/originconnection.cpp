/*
 * Opens the origin's answer. For each redirect hop, open runs name lookup and connect, TLS for
 * https, the request and the header read. It leaves the connection and the parsed OriginAnswer
 * (status, lower-cased header names, and the body bytes that arrived with the header) in members.
 * Every step returns false on failure, and failed stores a readable reason in m_failure; a stop
 * returns false without a reason. All waits go through InstanceIo, so a stop ends any step.
 * Lookup, connect and handshake each get 20 s; the request and the header together get 30 s.
 */
#include "originconnection.h"

#include <threadstack.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace cvbyte {

namespace {

// Checked before each read, so the header can exceed this limit by up to one 16 KiB read before it
// fails.
constexpr size_t kMaxOriginHeader = 64 * 1024;
// Hop 0 is the first URL; redirects are followed from hops 0 to 4, so a sixth redirect fails.
constexpr int kMaxRedirects = 5;
constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr auto kAnswerTimeout = std::chrono::seconds(30);

bool isRedirect(int status)
{
    // Other 3xx statuses, such as 304, are not followed and fail as non-2xx answers.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

OriginConnection::OriginConnection(InstanceIo &io)
    : m_io(io)
{
}

bool OriginConnection::failed(std::string text)
{
    m_failure = std::move(text);
    return false;
}

bool OriginConnection::open(StreamUrl url)
{
    for (int hop = 0;; ++hop) {
        // Each hop first drops the previous hop's connection and answer.
        m_connection.close();
        m_answer = OriginAnswer();
        // Short-circuit order: TLS runs only for https, and each later step runs only if the one
        // before it succeeded.
        if (!connectTo(url) || (url.tls && !startTls(url)) || !request(url) || !readAnswer())
            return false;
        if (m_answer.status >= 200 && m_answer.status < 300)
            return true;
        const auto location = m_answer.headers.find("location");
        if (!isRedirect(m_answer.status) || location == m_answer.headers.end())
            return failed("origin answered HTTP " + std::to_string(m_answer.status));
        if (hop == kMaxRedirects)
            return failed("origin redirected too often");
        StreamUrl next;
        if (!url.resolveLocation(location->second, next))
            return failed("origin redirected to an unusable location");
        url = next;
    }
}

// Name lookup cannot be interrupted, so it runs on a helper thread of its own; a stop does not
// wait for it.
bool OriginConnection::resolve(const StreamUrl &url, std::vector<sockaddr_storage> &addresses)
{
    // The Lookup is shared with the helper thread through a shared_ptr, so it outlives a resolve
    // that returns early on a stop or a timeout. The helper then still writes to a live doneFd and
    // live fields.
    struct Lookup
    {
        std::mutex mutex;
        int doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        int result = 0;
        std::vector<sockaddr_storage> addresses;
        ~Lookup() { ::close(doneFd); }
    };
    auto lookup = std::make_shared<Lookup>();
    // Host and port are copied into the lambda, so the helper touches nothing owned by url or
    // this.
    const std::string host = url.host;
    const std::string port = std::to_string(url.port);
    auto lookUp = [lookup, host, port] {
        const zvcrash::ThreadSignalStack signalStack;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *list = nullptr;
        const int r = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
        // The result is stored under the same lock that resolve takes before reading it.
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->result = r;
        for (addrinfo *a = list; a; a = a->ai_next) {
            sockaddr_storage s{};
            // The copy is bounded by the storage's size.
            std::memcpy(&s, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof s));
            lookup->addresses.push_back(s);
        }
        if (list)
            ::freeaddrinfo(list);
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(lookup->doneFd, &one, sizeof one);
    };
    try {
        // Detached: nothing joins the helper; it ends by itself once getaddrinfo returns.
        std::thread(std::move(lookUp)).detach();
    } catch (const std::system_error &e) {
        return failed(std::string("cannot start the origin host lookup: ") + e.what());
    }

    // doneFd becomes readable once the helper has written its counter.
    const Io w = m_io.wait(lookup->doneFd, POLLIN, Clock::now() + kConnectTimeout);
    if (w == Io::Stopped)
        return false;
    if (w == Io::TimedOut)
        return failed("origin host lookup timed out");
    std::lock_guard<std::mutex> lock(lookup->mutex);
    if (lookup->result != 0 || lookup->addresses.empty())
        return failed(std::string("origin host not found: ") + ::gai_strerror(lookup->result));
    // The list is copied while the lock is held.
    addresses = lookup->addresses;
    return true;
}

bool OriginConnection::connectTo(const StreamUrl &url)
{
    std::vector<sockaddr_storage> addresses;
    if (!resolve(url, addresses))
        return false;
    Connection &c = m_connection;
    // One deadline covers all addresses, so a slow first address leaves less time for the rest,
    // and a timeout stops the search.
    const auto deadline = Clock::now() + kConnectTimeout;
    int lastError = 0;
    for (const sockaddr_storage &address : addresses) {
        c.close();
        // A nonblocking socket makes connect return EINPROGRESS, so completion is awaited with a
        // poll that a stop can end.
        c.fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            lastError = errno;
            continue;
        }
        // connect is given the exact address size for the family.
        const socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (::connect(c.fd, reinterpret_cast<const sockaddr *>(&address), length) == 0)
            return true;
        if (errno != EINPROGRESS) {
            lastError = errno;
            continue;
        }
        const Io w = m_io.wait(c.fd, POLLOUT, deadline);
        if (w == Io::Stopped)
            return false;
        if (w == Io::TimedOut) {
            lastError = ETIMEDOUT;
            break;
        }
        int soError = 0;
        socklen_t soLength = sizeof soError;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &soError, &soLength);
        if (soError == 0)
            return true;
        // The next address is tried, and the last error seen is the one reported.
        lastError = soError;
    }
    c.close();
    return failed("origin unreachable: " + errnoText(lastError));
}

bool OriginConnection::startTls(const StreamUrl &url)
{
    Connection &c = m_connection;
    // A context per connection: the trust store is read as it is now.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx)
        return failed("TLS unavailable");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx.get());
    // With SSL_VERIFY_PEER, an unverifiable chain makes SSL_connect fail rather than continue.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Many origins close without close_notify; announced lengths and chunks still catch a cut.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);

    c.ssl = SSL_new(ctx.get());
    if (!c.ssl || SSL_set_fd(c.ssl, c.fd) != 1)
        return failed("TLS unavailable");
    in_addr ipv4;
    // An IP-literal host is checked against the certificate's IP addresses and gets no SNI. A name
    // gets SNI and host-name checking.
    if (url.hostIsIpv6 || ::inet_pton(AF_INET, url.host.c_str(), &ipv4) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl), url.host.c_str());
    } else {
        SSL_set_tlsext_host_name(c.ssl, url.host.c_str());
        SSL_set1_host(c.ssl, url.host.c_str());
    }
    const auto deadline = Clock::now() + kConnectTimeout;
    // Each want-read or want-write waits against the same handshake deadline.
    for (;;) {
        ERR_clear_error();
        const int r = SSL_connect(c.ssl);
        if (r == 1)
            return true;
        const int e = SSL_get_error(c.ssl, r);
        short events;
        if (e == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else
            return failed("TLS handshake with the origin failed: " + InstanceIo::tlsErrorText(c));
        const Io w = m_io.wait(c.fd, events, deadline);
        if (w == Io::Stopped)
            return false;
        if (w == Io::TimedOut)
            return failed("TLS handshake with the origin timed out");
    }
}

bool OriginConnection::request(const StreamUrl &url)
{
    // Connection: close and identity encoding ask for an uncompressed body that ends at close, by
    // its announced length or by its chunks.
    const std::string request = "GET " + url.target + " HTTP/1.1\r\nHost: " + url.hostHeader()
        + "\r\nUser-Agent: CVbyteP2P/1.0\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
          "Connection: close\r\n\r\n";
    const Io w = m_io.writeAll(m_connection, request.data(), request.size(), Clock::now() + kAnswerTimeout);
    if (w == Io::Stopped)
        return false;
    if (w != Io::Ok)
        return failed("origin closed the connection before the request was sent");
    return true;
}

bool OriginConnection::readAnswer()
{
    // A single deadline covers the whole header, so an origin that sends it slowly cannot extend
    // it.
    const auto deadline = Clock::now() + kAnswerTimeout;
    std::string head;
    size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos) {
        if (head.size() >= kMaxOriginHeader)
            return failed("origin answer header too large");
        char buf[16 * 1024];
        size_t got = 0;
        const Io r = m_io.readSome(m_connection, buf, sizeof buf, got, deadline);
        if (r == Io::Stopped)
            return false;
        if (r == Io::TimedOut)
            return failed("origin did not answer in time");
        if (r == Io::TlsFailed)
            return failed("TLS failure while reading the origin answer: " + InstanceIo::tlsErrorText(m_connection));
        if (r != Io::Ok)
            return failed("origin closed the connection without an answer");
        head.append(buf, got);
        // The whole buffer is searched again each time, so a terminator split across two reads is
        // still found.
        headerEnd = head.find("\r\n\r\n");
    }
    // Bytes after the blank line belong to the body and are kept for the caller.
    m_answer.bodyStart = head.substr(headerEnd + 4);
    head.resize(headerEnd);

    size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    // Requires "HTTP/1.x" and a space at index 8 followed by three digits. For "HTTP/1.1 200 OK",
    // characters 9 to 11 give status 200.
    if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12 || statusLine[8] != ' '
        || !std::all_of(statusLine.begin() + 9, statusLine.begin() + 12, isDigit))
        return failed("origin sent a malformed answer");
    m_answer.status = std::stoi(statusLine.substr(9, 3));
    // The last header line has no CRLF, because head was cut at the terminator.
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        // Lines without a colon, or with an empty name, are skipped.
        if (colon == std::string::npos || colon == 0)
            continue;
        // Names are lower-cased so that lookups such as "location" match any case.
        m_answer.headers.emplace(lower(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return true;
}

} // namespace cvbyte
