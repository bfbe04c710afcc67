#include "cvbytep2p.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Large blocks keep the relay near the speed of a direct fetch; one block is all an instance buffers.
constexpr size_t kBlockSize = 256 * 1024;
constexpr size_t kMaxOriginHeader = 64 * 1024;
constexpr size_t kMaxPlayerRequest = 8 * 1024;
// Connections to the local port are read side by side, each with a short deadline for its request,
// so local programs that connect and dribble cannot keep the player out.
constexpr size_t kMaxPendingPlayers = 256;
constexpr int kAcceptsPerRound = 256;
constexpr int kMaxRedirects = 5;
constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr auto kAnswerTimeout = std::chrono::seconds(30);
constexpr auto kPlayerRequestTimeout = std::chrono::seconds(2);
constexpr auto kNoDescriptorPause = std::chrono::milliseconds(100);
constexpr auto kStallTimeout = std::chrono::seconds(60);
constexpr auto kLingerTimeout = std::chrono::seconds(1);

std::atomic<bool> s_debug{true};

void debugLine(const char *format, ...)
{
    if (!s_debug.load())
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "CVbyteP2P: %s\n", line);
}

std::string errnoText(int error)
{
    char buf[256];
    return std::string(strerror_r(error, buf, sizeof buf));
}

struct Instance
{
    int id = 0;
    CVbyteP2P::Callback onEvent = nullptr;
    CVbyteP2P::Callback onError = nullptr;
    void *userData = nullptr;
    std::string url;
    bool started = false;
    std::atomic<bool> stopping{false};
    // Set once the playback has failed or its relay has ended: the instance then no longer takes
    // one of the limited places, although it stays known until it is unplayed.
    std::atomic<bool> over{false};
    // Stays readable once written: every wait of the relay ends at once after a stop.
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Set by the worker once the relay has ended and its sockets are closed.
    std::mutex endMutex;
    std::condition_variable endSignal;
    bool ended = false;

    ~Instance()
    {
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    void stop();
};

// The instance the calling worker is relaying right now.
thread_local const Instance *t_running = nullptr;

void Instance::stop()
{
    stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    if (!started || t_running == this)
        return; // Unplay from the instance's own callback: the relay ends after it
    std::unique_lock<std::mutex> lock(endMutex);
    endSignal.wait(lock, [this] { return ended; });
}

struct SdkState
{
    bool loaded = false;
    std::string folder, package, version, appId, appKey, secretKey;
    int maxInstances = 64;
    int nextId = 1;
    std::map<int, std::shared_ptr<Instance>> instances;
};

std::mutex s_mutex;
// Never destroyed: relays still running at process exit must not meet a destroyed registry.
SdkState &s_sdk = *new SdkState;

// --- URLs -----------------------------------------------------------------------------------------

struct Url
{
    bool tls = false;
    std::string host; // without brackets
    bool hostIsIpv6 = false;
    int port = 0;
    std::string target; // path and query, encoded

    std::string hostHeader() const
    {
        std::string h = hostIsIpv6 ? "[" + host + "]" : host;
        if (port != (tls ? 443 : 80))
            h += ":" + std::to_string(port);
        return h;
    }
};

enum class UrlProblem { None, Empty, Unsupported, Malformed };

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlnum(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isHostChar(char c)
{
    return isAlnum(c) || c == '-' || c == '.' || c == '_';
}

// Bytes that may not travel raw in a request line are percent-encoded; this also keeps CR and LF
// out of the request.
std::string encodeTarget(const std::string &raw)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : raw) {
        if (c <= 0x20 || c >= 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

UrlProblem parseUrl(const std::string &text, Url &url)
{
    if (text.empty())
        return UrlProblem::Empty;
    const size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos)
        return UrlProblem::Malformed;
    std::string scheme = text.substr(0, schemeEnd);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "http")
        url.tls = false;
    else if (scheme == "https")
        url.tls = true;
    else
        return UrlProblem::Unsupported;

    const size_t authorityStart = schemeEnd + 3;
    size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos)
        authorityEnd = text.size();
    const std::string authority = text.substr(authorityStart, authorityEnd - authorityStart);
    if (authority.empty() || authority.find('@') != std::string::npos)
        return UrlProblem::Malformed;

    std::string portText;
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return UrlProblem::Malformed;
        url.host = authority.substr(1, close - 1);
        url.hostIsIpv6 = true;
        in6_addr probe;
        if (::inet_pton(AF_INET6, url.host.c_str(), &probe) != 1)
            return UrlProblem::Malformed;
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return UrlProblem::Malformed;
            portText = rest.substr(1);
        }
    } else {
        const size_t colon = authority.find(':');
        url.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            portText = authority.substr(colon + 1);
        if (url.host.empty() || !std::all_of(url.host.begin(), url.host.end(), isHostChar))
            return UrlProblem::Malformed;
    }
    url.port = url.tls ? 443 : 80;
    if (!portText.empty()) {
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), isDigit))
            return UrlProblem::Malformed;
        url.port = std::stoi(portText);
        if (url.port < 1 || url.port > 65535)
            return UrlProblem::Malformed;
    }

    std::string target = text.substr(authorityEnd);
    target = target.substr(0, target.find('#'));
    if (target.empty() || target[0] == '?')
        target.insert(0, "/");
    url.target = encodeTarget(target);
    return UrlProblem::None;
}

// Location of a redirect, absolute or relative to the current URL.
bool resolveLocation(const Url &base, const std::string &location, Url &next)
{
    if (location.find("://") != std::string::npos)
        return parseUrl(location, next) == UrlProblem::None;
    if (location.rfind("//", 0) == 0)
        return parseUrl((base.tls ? "https:" : "http:") + location, next) == UrlProblem::None;
    next = base;
    if (!location.empty() && location[0] == '/') {
        next.target = encodeTarget(location);
    } else {
        const std::string path = base.target.substr(0, base.target.find('?'));
        next.target = path.substr(0, path.rfind('/') + 1) + encodeTarget(location);
    }
    next.target = next.target.substr(0, next.target.find('#'));
    return !next.target.empty();
}

// --- One instance's relay -------------------------------------------------------------------------

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trimmed(const std::string &s)
{
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

struct Connection
{
    int fd = -1;
    SSL *ssl = nullptr;

    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() { close(); }

    void close()
    {
        if (ssl) {
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

enum class Io { Ok, Eof, Failed, TlsFailed, TimedOut, Stopped, PeerGone };

struct OriginAnswer
{
    int status = 0;
    std::map<std::string, std::string> headers; // lower-case names, first occurrence
    std::string bodyStart;                      // body bytes read together with the header
};

class Relay
{
public:
    explicit Relay(std::shared_ptr<Instance> instance)
        : m_instance(std::move(instance))
    {
    }

    void run();

private:
    void event(int code, const std::string &text) { report(m_instance->onEvent, code, text); }
    void error(int code, const std::string &text) { report(m_instance->onError, code, text); }
    void report(CVbyteP2P::Callback callback, int code, const std::string &text)
    {
        // A failure frees the instance's place before the owner hears of it, so that a burst of
        // failing plays cannot fill the limit while their owners are busy.
        if (code != CVbyteP2P::EventLocalUrl)
            m_instance->over = true;
        if (!m_instance->stopping && callback)
            callback(code, text.c_str(), m_instance->id);
    }

    Io wait(int fd, short events, Clock::time_point deadline, int watchFd = -1);
    Io readSome(Connection &c, char *buf, size_t cap, size_t &got, Clock::time_point deadline,
                int watchFd = -1);
    Io writeAll(Connection &c, const char *data, size_t size, Clock::time_point deadline);
    bool resolve(const Url &url, std::vector<sockaddr_storage> &addresses, std::string &failure);
    bool connectTo(const Url &url, Connection &c, std::string &failure);
    bool startTls(const Url &url, Connection &c, std::string &failure);
    bool openOrigin(Url url, Connection &c, OriginAnswer &answer, std::string &failure);
    bool readAnswer(Connection &c, OriginAnswer &answer, std::string &failure);
    bool listenLocal(Connection &listener, int &port);
    bool acceptPlayer(Connection &listener, const std::string &path, Connection &player);
    void pump(Connection &origin, const OriginAnswer &answer, Connection &player);
    enum class Spliced { Done, Ended, Unavailable };
    Spliced splice(Connection &origin, Connection &player, bool counted, unsigned long long &remaining);
    void closePlayer(Connection &player);
    std::string tlsErrorText(Connection &c);

    std::shared_ptr<Instance> m_instance;
    std::unique_ptr<char[]> m_block; // only when the body passes through user memory
};

Io Relay::wait(int fd, short events, Clock::time_point deadline, int watchFd)
{
    for (;;) {
        pollfd fds[3] = {{fd, events, 0}, {m_instance->wakeFd, POLLIN, 0}, {watchFd, POLLRDHUP, 0}};
        int timeout = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        const int r = ::poll(fds, watchFd >= 0 ? 3 : 2, timeout);
        if (r < 0 && errno == EINTR)
            continue;
        if (m_instance->stopping || fds[1].revents)
            return Io::Stopped;
        if (r < 0)
            return Io::Failed;
        if (r == 0)
            return Io::TimedOut;
        if (watchFd >= 0 && fds[2].revents)
            return Io::PeerGone;
        return Io::Ok; // readiness or an error condition, which the next call on fd reports
    }
}

Io Relay::readSome(Connection &c, char *buf, size_t cap, size_t &got, Clock::time_point deadline,
                   int watchFd)
{
    for (;;) {
        if (m_instance->stopping)
            return Io::Stopped;
        short events = POLLIN;
        if (c.ssl) {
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
        const Io w = wait(c.fd, events, deadline, watchFd);
        if (w != Io::Ok)
            return w;
    }
}

Io Relay::writeAll(Connection &c, const char *data, size_t size, Clock::time_point deadline)
{
    while (size > 0) {
        if (m_instance->stopping)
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
        const Io w = wait(c.fd, events, deadline);
        if (w != Io::Ok)
            return w;
    }
    return Io::Ok;
}

// Name lookup cannot be interrupted, so it runs on a helper thread of its own; a stop does not
// wait for it.
bool Relay::resolve(const Url &url, std::vector<sockaddr_storage> &addresses, std::string &failure)
{
    struct Lookup
    {
        std::mutex mutex;
        int doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        int result = 0;
        std::vector<sockaddr_storage> addresses;
        ~Lookup() { ::close(doneFd); }
    };
    auto lookup = std::make_shared<Lookup>();
    const std::string host = url.host;
    const std::string port = std::to_string(url.port);
    std::thread([lookup, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *list = nullptr;
        const int r = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->result = r;
        for (addrinfo *a = list; a; a = a->ai_next) {
            sockaddr_storage s{};
            std::memcpy(&s, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof s));
            lookup->addresses.push_back(s);
        }
        if (list)
            ::freeaddrinfo(list);
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(lookup->doneFd, &one, sizeof one);
    }).detach();

    const Io w = wait(lookup->doneFd, POLLIN, Clock::now() + kConnectTimeout);
    if (w == Io::Stopped)
        return false;
    if (w == Io::TimedOut) {
        failure = "origin host lookup timed out";
        return false;
    }
    std::lock_guard<std::mutex> lock(lookup->mutex);
    if (lookup->result != 0 || lookup->addresses.empty()) {
        failure = std::string("origin host not found: ") + ::gai_strerror(lookup->result);
        return false;
    }
    addresses = lookup->addresses;
    return true;
}

bool Relay::connectTo(const Url &url, Connection &c, std::string &failure)
{
    std::vector<sockaddr_storage> addresses;
    if (!resolve(url, addresses, failure))
        return false;
    const auto deadline = Clock::now() + kConnectTimeout;
    int lastError = 0;
    for (const sockaddr_storage &address : addresses) {
        c.close();
        c.fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            lastError = errno;
            continue;
        }
        const socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (::connect(c.fd, reinterpret_cast<const sockaddr *>(&address), length) == 0)
            return true;
        if (errno != EINPROGRESS) {
            lastError = errno;
            continue;
        }
        const Io w = wait(c.fd, POLLOUT, deadline);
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
        lastError = soError;
    }
    c.close();
    failure = "origin unreachable: " + errnoText(lastError);
    return false;
}

std::string Relay::tlsErrorText(Connection &c)
{
    const long verify = c.ssl ? SSL_get_verify_result(c.ssl) : X509_V_OK;
    if (verify != X509_V_OK)
        return X509_verify_cert_error_string(verify);
    const unsigned long e = ERR_peek_error();
    if (e == 0)
        return "connection closed during the TLS exchange";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

bool Relay::startTls(const Url &url, Connection &c, std::string &failure)
{
    // A context per connection: the trust store is read as it is now.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) {
        failure = "TLS unavailable";
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Many origins close without close_notify; announced lengths and chunks still catch a cut.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);

    c.ssl = SSL_new(ctx.get());
    if (!c.ssl || SSL_set_fd(c.ssl, c.fd) != 1) {
        failure = "TLS unavailable";
        return false;
    }
    in_addr ipv4;
    if (url.hostIsIpv6 || ::inet_pton(AF_INET, url.host.c_str(), &ipv4) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl), url.host.c_str());
    } else {
        SSL_set_tlsext_host_name(c.ssl, url.host.c_str());
        SSL_set1_host(c.ssl, url.host.c_str());
    }
    const auto deadline = Clock::now() + kConnectTimeout;
    for (;;) {
        ERR_clear_error();
        const int r = SSL_connect(c.ssl);
        if (r == 1)
            return true;
        const int e = SSL_get_error(c.ssl, r);
        short events;
        if (e == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (e == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            failure = "TLS handshake with the origin failed: " + tlsErrorText(c);
            return false;
        }
        const Io w = wait(c.fd, events, deadline);
        if (w == Io::Stopped)
            return false;
        if (w == Io::TimedOut) {
            failure = "TLS handshake with the origin timed out";
            return false;
        }
    }
}

bool Relay::readAnswer(Connection &c, OriginAnswer &answer, std::string &failure)
{
    const auto deadline = Clock::now() + kAnswerTimeout;
    std::string head;
    size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos) {
        if (head.size() >= kMaxOriginHeader) {
            failure = "origin answer header too large";
            return false;
        }
        char buf[16 * 1024];
        size_t got = 0;
        const Io r = readSome(c, buf, sizeof buf, got, deadline);
        if (r == Io::Stopped)
            return false;
        if (r == Io::TimedOut) {
            failure = "origin did not answer in time";
            return false;
        }
        if (r == Io::TlsFailed) {
            failure = "TLS failure while reading the origin answer: " + tlsErrorText(c);
            return false;
        }
        if (r != Io::Ok) {
            failure = "origin closed the connection without an answer";
            return false;
        }
        head.append(buf, got);
        headerEnd = head.find("\r\n\r\n");
    }
    answer.bodyStart = head.substr(headerEnd + 4);
    head.resize(headerEnd);

    size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12 || statusLine[8] != ' '
        || !std::all_of(statusLine.begin() + 9, statusLine.begin() + 12, isDigit)) {
        failure = "origin sent a malformed answer";
        return false;
    }
    answer.status = std::stoi(statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            continue;
        answer.headers.emplace(lower(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return true;
}

bool Relay::openOrigin(Url url, Connection &c, OriginAnswer &answer, std::string &failure)
{
    for (int hop = 0;; ++hop) {
        c.close();
        answer = OriginAnswer();
        if (!connectTo(url, c, failure))
            return false;
        if (url.tls && !startTls(url, c, failure))
            return false;
        const std::string request = "GET " + url.target + " HTTP/1.1\r\nHost: " + url.hostHeader()
            + "\r\nUser-Agent: CVbyteP2P/1.0\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
              "Connection: close\r\n\r\n";
        const Io w = writeAll(c, request.data(), request.size(), Clock::now() + kAnswerTimeout);
        if (w == Io::Stopped)
            return false;
        if (w != Io::Ok) {
            failure = "origin closed the connection before the request was sent";
            return false;
        }
        if (!readAnswer(c, answer, failure))
            return false;
        if (answer.status >= 200 && answer.status < 300)
            return true;
        const auto location = answer.headers.find("location");
        const bool redirect = answer.status == 301 || answer.status == 302 || answer.status == 303
            || answer.status == 307 || answer.status == 308;
        if (!redirect || location == answer.headers.end()) {
            failure = "origin answered HTTP " + std::to_string(answer.status);
            return false;
        }
        if (hop == kMaxRedirects) {
            failure = "origin redirected too often";
            return false;
        }
        Url next;
        if (!resolveLocation(url, location->second, next)) {
            failure = "origin redirected to an unusable location";
            return false;
        }
        url = next;
    }
}

bool Relay::listenLocal(Connection &listener, int &port)
{
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener.fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener.fd, SOMAXCONN) != 0
        || ::getsockname(listener.fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    port = ntohs(address.sin_port);
    return true;
}

// Serves the listener until a GET for the path arrives; every other request is answered and
// closed. Connections are read side by side, each until its own short deadline; when too many wait,
// the oldest makes room, so neither silent nor dribbling connections can keep the player out.
bool Relay::acceptPlayer(Connection &listener, const std::string &path, Connection &player)
{
    struct Pending
    {
        std::unique_ptr<Connection> connection;
        std::string request;
        Clock::time_point deadline;
    };
    std::vector<Pending> pending; // oldest first

    auto answer = [](Connection &c, const char *status) {
        const std::string text = std::string("HTTP/1.1 ") + status
            + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] ssize_t n = ::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL);
    };

    enum class Outcome { Waiting, Done, Player };
    // Reads what the connection has sent and answers it once its header is complete.
    auto serve = [&](Pending &p) {
        char buf[2048];
        for (;;) {
            const ssize_t n = ::recv(p.connection->fd, buf, sizeof buf, 0);
            if (n > 0) {
                p.request.append(buf, static_cast<size_t>(n));
                if (p.request.size() > kMaxPlayerRequest)
                    break;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            return Outcome::Done; // closed or failed
        }
        const size_t headerEnd = p.request.find("\r\n\r\n");
        if (headerEnd == std::string::npos) {
            if (p.request.size() <= kMaxPlayerRequest)
                return Outcome::Waiting;
            answer(*p.connection, "431 Request Header Fields Too Large");
            return Outcome::Done;
        }
        const std::string line = p.request.substr(0, p.request.find("\r\n"));
        const size_t sp1 = line.find(' ');
        const size_t sp2 = line.find(' ', sp1 + 1);
        const std::string method = line.substr(0, sp1);
        std::string target = sp1 == std::string::npos ? std::string() : line.substr(sp1 + 1, sp2 - sp1 - 1);
        target = target.substr(0, target.find('?'));
        if (target != path) {
            answer(*p.connection, "404 Not Found");
            return Outcome::Done;
        }
        if (method != "GET") {
            answer(*p.connection, "405 Method Not Allowed");
            return Outcome::Done;
        }
        std::swap(player.fd, p.connection->fd);
        return Outcome::Player;
    };

    auto acceptPaused = Clock::time_point::min();
    for (;;) {
        const auto now = Clock::now();
        const bool accepting = now >= acceptPaused;
        std::vector<pollfd> fds;
        fds.push_back({m_instance->wakeFd, POLLIN, 0});
        fds.push_back({listener.fd, static_cast<short>(accepting ? POLLIN : 0), 0});
        auto nearest = accepting ? Clock::time_point::max() : acceptPaused;
        for (const Pending &p : pending) {
            fds.push_back({p.connection->fd, POLLIN, 0});
            nearest = std::min(nearest, p.deadline);
        }
        int timeout = -1;
        if (nearest != Clock::time_point::max())
            timeout = static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(nearest - now).count() + 1));
        const int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR)
            return false;
        if (m_instance->stopping || fds[0].revents)
            return false;

        std::vector<Pending> waiting;
        waiting.reserve(pending.size());
        const auto after = Clock::now();
        for (size_t i = 0; i < pending.size(); ++i) {
            Pending &p = pending[i];
            Outcome outcome = Outcome::Waiting;
            if (fds[i + 2].revents)
                outcome = serve(p);
            if (outcome == Outcome::Player)
                return true;
            if (outcome == Outcome::Waiting && after < p.deadline)
                waiting.push_back(std::move(p));
        }
        pending.swap(waiting);

        if (!(fds[1].revents & POLLIN))
            continue;
        for (int n = 0; n < kAcceptsPerRound; ++n) {
            const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if ((errno == EMFILE || errno == ENFILE) && !pending.empty()) {
                    pending.erase(pending.begin()); // the oldest gives its descriptor
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    acceptPaused = Clock::now() + kNoDescriptorPause;
                break;
            }
            if (pending.size() >= kMaxPendingPlayers)
                pending.erase(pending.begin());
            Pending p{std::make_unique<Connection>(), std::string(), Clock::now() + kPlayerRequestTimeout};
            p.connection->fd = fd;
            // A player sends its request as soon as it connects: it is often here already.
            const Outcome outcome = serve(p);
            if (outcome == Outcome::Player)
                return true;
            if (outcome == Outcome::Waiting)
                pending.push_back(std::move(p));
        }
    }
}

void Relay::closePlayer(Connection &player)
{
    // Closing with unread input would reset the connection and could cut off the stream's tail:
    // end our side, then give the player a moment to close its own.
    ::shutdown(player.fd, SHUT_WR);
    const auto deadline = Clock::now() + kLingerTimeout;
    char buf[4096];
    while (wait(player.fd, POLLIN, deadline) == Io::Ok) {
        const ssize_t n = ::recv(player.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
    }
    player.close();
}

void Relay::pump(Connection &origin, const OriginAnswer &answer, Connection &player)
{
    enum class Framing { Chunked, Length, Close } framing = Framing::Close;
    unsigned long long remaining = 0;
    const auto te = answer.headers.find("transfer-encoding");
    const auto cl = answer.headers.find("content-length");
    if (te != answer.headers.end() && lower(te->second).find("chunked") != std::string::npos) {
        framing = Framing::Chunked;
    } else if (cl != answer.headers.end()) {
        if (cl->second.empty() || cl->second.size() > 19
            || !std::all_of(cl->second.begin(), cl->second.end(), isDigit)) {
            error(CVbyteP2P::StreamBadChunk, "origin announced an unreadable length");
            return;
        }
        framing = Framing::Length;
        remaining = std::stoull(cl->second);
    } else if (answer.status == 204) {
        framing = Framing::Length;
    }

    std::string contentType = "application/octet-stream";
    const auto ct = answer.headers.find("content-type");
    if (ct != answer.headers.end() && !ct->second.empty()
        && std::none_of(ct->second.begin(), ct->second.end(), [](char c) { return c >= 0 && c < 0x20; }))
        contentType = ct->second;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\n";
    if (framing == Framing::Length)
        head += "Content-Length: " + std::to_string(remaining) + "\r\n";
    head += "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
    if (writeAll(player, head.data(), head.size(), Clock::time_point::max()) != Io::Ok)
        return;

    // Chunk decoding state.
    enum class Chunk { Size, Data, DataEnd, Trailer, Done } chunk = Chunk::Size;
    std::string line;
    unsigned long long chunkLeft = 0;

    // Forwards body bytes from data[0..size); false when the relay must end.
    auto forward = [&](const char *data, size_t size, bool &done) -> bool {
        if (framing != Framing::Chunked) {
            if (framing == Framing::Length) {
                size = static_cast<size_t>(std::min<unsigned long long>(size, remaining));
                remaining -= size;
                done = remaining == 0;
            }
            return writeAll(player, data, size, Clock::time_point::max()) == Io::Ok;
        }
        size_t i = 0;
        while (i < size && chunk != Chunk::Done) {
            if (chunk == Chunk::Data) {
                const size_t n = static_cast<size_t>(std::min<unsigned long long>(size - i, chunkLeft));
                if (writeAll(player, data + i, n, Clock::time_point::max()) != Io::Ok)
                    return false;
                i += n;
                chunkLeft -= n;
                if (chunkLeft == 0)
                    chunk = Chunk::DataEnd;
                continue;
            }
            const char c = data[i++];
            if (c != '\n') {
                if (line.size() > 1024) {
                    error(CVbyteP2P::StreamBadChunk, "origin sent a broken chunk");
                    return false;
                }
                line += c;
                continue;
            }
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (chunk == Chunk::Size) {
                const std::string sizeText = trimmed(line.substr(0, line.find(';')));
                if (sizeText.empty() || sizeText.size() > 15
                    || !std::all_of(sizeText.begin(), sizeText.end(), isHexDigit)) {
                    error(CVbyteP2P::StreamBadChunk, "origin sent a broken chunk");
                    return false;
                }
                chunkLeft = std::stoull(sizeText, nullptr, 16);
                chunk = chunkLeft == 0 ? Chunk::Trailer : Chunk::Data;
            } else if (chunk == Chunk::DataEnd) {
                if (!line.empty()) {
                    error(CVbyteP2P::StreamBadChunk, "origin sent a broken chunk");
                    return false;
                }
                chunk = Chunk::Size;
            } else if (chunk == Chunk::Trailer && line.empty()) {
                chunk = Chunk::Done;
            }
            line.clear();
        }
        done = chunk == Chunk::Done;
        return true;
    };

    bool done = framing == Framing::Length && remaining == 0;
    if (!done && !answer.bodyStart.empty()
        && !forward(answer.bodyStart.data(), answer.bodyStart.size(), done))
        return;
    if (!done && !origin.ssl && framing != Framing::Chunked) {
        switch (splice(origin, player, framing == Framing::Length, remaining)) {
        case Spliced::Done:
            done = true;
            break;
        case Spliced::Ended:
            return;
        case Spliced::Unavailable:
            break;
        }
    }
    if (!done)
        m_block.reset(new char[kBlockSize]);
    while (!done) {
        size_t cap = kBlockSize;
        if (framing == Framing::Length)
            cap = static_cast<size_t>(std::min<unsigned long long>(cap, remaining));
        size_t got = 0;
        const Io r = readSome(origin, m_block.get(), cap, got, Clock::now() + kStallTimeout, player.fd);
        switch (r) {
        case Io::Ok:
            if (!forward(m_block.get(), got, done))
                return;
            break;
        case Io::Eof:
            if (framing != Framing::Close) {
                error(CVbyteP2P::StreamTruncated, "origin ended the stream before its announced end");
                return;
            }
            done = true;
            break;
        case Io::TlsFailed:
            error(CVbyteP2P::StreamTlsFailed, "TLS failure on the stream from the origin: " + tlsErrorText(origin));
            return;
        case Io::TimedOut:
            error(CVbyteP2P::StreamStalled, "origin stopped sending");
            return;
        case Io::Failed:
            error(CVbyteP2P::StreamReadFailed, "stream from the origin broke off: " + errnoText(errno));
            return;
        case Io::Stopped:
        case Io::PeerGone:
            return;
        }
    }
    origin.close();
    closePlayer(player);
}

// A plain body moves from socket to socket through a pipe without passing through user memory;
// the pipe's size bounds what the relay holds.
Relay::Spliced Relay::splice(Connection &origin, Connection &player, bool counted, unsigned long long &remaining)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0)
        return Spliced::Unavailable;
    Connection pipeIn, pipeOut;
    pipeOut.fd = pipeFds[0];
    pipeIn.fd = pipeFds[1];
    const int size = ::fcntl(pipeIn.fd, F_SETPIPE_SZ, int(kBlockSize) * 4);
    const size_t capacity = size > 0 ? size_t(size) : ::fcntl(pipeIn.fd, F_GETPIPE_SZ);

    size_t inPipe = 0;
    bool originDone = false;
    for (;;) {
        if (m_instance->stopping)
            return Spliced::Ended;
        bool progress = false;
        if (!originDone && inPipe < capacity) {
            size_t want = capacity - inPipe;
            if (counted)
                want = size_t(std::min<unsigned long long>(want, remaining));
            const ssize_t n = ::splice(origin.fd, nullptr, pipeIn.fd, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                inPipe += size_t(n);
                progress = true;
                if (counted) {
                    remaining -= size_t(n);
                    originDone = remaining == 0;
                }
            } else if (n == 0) {
                if (counted) {
                    error(CVbyteP2P::StreamTruncated, "origin ended the stream before its announced end");
                    return Spliced::Ended;
                }
                originDone = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                error(CVbyteP2P::StreamReadFailed, "stream from the origin broke off: " + errnoText(errno));
                return Spliced::Ended;
            }
        }
        if (inPipe > 0) {
            const ssize_t n = ::splice(pipeOut.fd, nullptr, player.fd, nullptr, inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                inPipe -= size_t(n);
                progress = true;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return Spliced::Ended; // the player went away
            }
        }
        if (originDone && inPipe == 0)
            return Spliced::Done;
        if (progress)
            continue;
        // Nothing moved: with bytes in the pipe the player is the one to wait for, else the origin.
        const Io w = inPipe > 0 ? wait(player.fd, POLLOUT, Clock::time_point::max())
                                : wait(origin.fd, POLLIN, Clock::now() + kStallTimeout, player.fd);
        if (w == Io::TimedOut) {
            error(CVbyteP2P::StreamStalled, "origin stopped sending");
            return Spliced::Ended;
        }
        if (w != Io::Ok)
            return Spliced::Ended;
    }
}

void Relay::run()
{
    const int id = m_instance->id;
    Url url;
    switch (parseUrl(m_instance->url, url)) {
    case UrlProblem::Empty:
        error(CVbyteP2P::PlayUrlEmpty, "empty stream URL");
        return;
    case UrlProblem::Unsupported:
        error(CVbyteP2P::PlayUrlUnsupported, "unsupported stream URL scheme");
        return;
    case UrlProblem::Malformed:
        error(CVbyteP2P::PlayUrlMalformed, "malformed stream URL");
        return;
    case UrlProblem::None:
        break;
    }

    Connection origin;
    OriginAnswer answer;
    std::string failure;
    if (!openOrigin(url, origin, answer, failure)) {
        if (!failure.empty()) {
            debugLine("instance %d: %s", id, failure.c_str());
            event(CVbyteP2P::EventOriginFailed, failure);
        }
        return;
    }

    unsigned char random[16];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        event(CVbyteP2P::EventOriginFailed, "no randomness for the local path");
        return;
    }
    static const char hex[] = "0123456789abcdef";
    std::string path = "/";
    for (unsigned char b : random) {
        path += hex[b >> 4];
        path += hex[b & 15];
    }

    Connection listener;
    int port = 0;
    if (!listenLocal(listener, port)) {
        event(CVbyteP2P::EventOriginFailed, "cannot listen on the loopback interface: " + errnoText(errno));
        return;
    }
    debugLine("instance %d: origin answered %d, listening on port %d", id, answer.status, port);
    event(CVbyteP2P::EventLocalUrl, "http://127.0.0.1:" + std::to_string(port) + path);

    Connection player;
    if (!acceptPlayer(listener, path, player))
        return;
    listener.close();
    debugLine("instance %d: player attached", id);
    pump(origin, answer, player);
    debugLine("instance %d: relay ended", id);
}

// --- Relay threads ---------------------------------------------------------------------------------

// A relay thread that has finished its instance waits a while for the next one, so that a play
// does not pay for starting a thread.
constexpr size_t kMaxIdleWorkers = 8;
constexpr auto kWorkerIdleTime = std::chrono::seconds(30);

struct Worker
{
    std::condition_variable wake;
    std::shared_ptr<Instance> next;
    bool retire = false;
};

struct WorkerPool
{
    std::mutex mutex;
    std::vector<Worker *> idle;
};

// Never destroyed, like the registry: idle workers may outlive static destruction.
WorkerPool &s_pool = *new WorkerPool;

void relayOn(const std::shared_ptr<Instance> &instance)
{
    t_running = instance.get();
    Relay(instance).run();
    t_running = nullptr;
    instance->over = true;
    std::lock_guard<std::mutex> lock(instance->endMutex);
    instance->ended = true;
    instance->endSignal.notify_all();
}

void workerMain(std::shared_ptr<Instance> instance)
{
    // Writes to a closed peer must fail with EPIPE, not end the process (TLS writes use write()).
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    pthread_setname_np(pthread_self(), "xp2p-relay");

    Worker self;
    for (;;) {
        relayOn(instance);
        instance.reset();
        std::unique_lock<std::mutex> lock(s_pool.mutex);
        if (s_pool.idle.size() >= kMaxIdleWorkers)
            return;
        s_pool.idle.push_back(&self);
        self.wake.wait_for(lock, kWorkerIdleTime, [&self] { return self.next || self.retire; });
        if (!self.next) {
            // Timed out, or retired by Unload (which has already unlisted it).
            const auto it = std::find(s_pool.idle.begin(), s_pool.idle.end(), &self);
            if (it != s_pool.idle.end())
                s_pool.idle.erase(it);
            return;
        }
        instance = std::move(self.next);
    }
}

void startRelay(const std::shared_ptr<Instance> &instance)
{
    std::lock_guard<std::mutex> lock(s_pool.mutex);
    if (s_pool.idle.empty()) {
        std::thread(workerMain, instance).detach();
        return;
    }
    Worker *worker = s_pool.idle.back();
    s_pool.idle.pop_back();
    worker->next = instance;
    // Under the lock: once it is released the worker may run, finish and leave.
    worker->wake.notify_one();
}

void retireIdleWorkers()
{
    std::lock_guard<std::mutex> lock(s_pool.mutex);
    for (Worker *worker : s_pool.idle) {
        worker->retire = true;
        worker->wake.notify_one();
    }
    s_pool.idle.clear();
}

std::shared_ptr<Instance> findInstance(int id)
{
    const auto it = s_sdk.instances.find(id);
    return it == s_sdk.instances.end() ? nullptr : it->second;
}

// Instances that take a place under the limit: not unplayed, not failed, relay not ended.
int liveInstances()
{
    return static_cast<int>(std::count_if(s_sdk.instances.begin(), s_sdk.instances.end(),
                                          [](const auto &entry) { return !entry.second->over; }));
}

bool allOf(const char *text, size_t length, bool (*accept)(char))
{
    if (!text || std::strlen(text) != length)
        return false;
    return std::all_of(text, text + length, accept);
}

bool storeSetting(std::string &field, const char *value, bool valid)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_sdk.loaded || !valid)
        return false;
    field = value;
    return true;
}

} // namespace

bool CVbyteP2P::LoadAndInit(const char *folder)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!folder || !*folder)
        return false;
    s_sdk.loaded = true;
    s_sdk.folder = folder;
    return true;
}

bool CVbyteP2P::SetPackage(const char *package)
{
    const bool valid = allOf(package, 24, isHostChar) && package[0] != '.' && package[0] != '-'
        && package[23] != '.' && package[23] != '-';
    return storeSetting(s_sdk.package, package, valid);
}

bool CVbyteP2P::SetVersion(const char *version)
{
    return storeSetting(s_sdk.version, version, version && *version);
}

bool CVbyteP2P::SetAppId(const char *appId)
{
    return storeSetting(s_sdk.appId, appId,
                        allOf(appId, 24, [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }));
}

bool CVbyteP2P::SetAppKey(const char *appKey)
{
    return storeSetting(s_sdk.appKey, appKey,
                        allOf(appKey, 16, isAlnum));
}

bool CVbyteP2P::SetSecretKey(const char *secretKey)
{
    return storeSetting(s_sdk.secretKey, secretKey,
                        allOf(secretKey, 32, isAlnum));
}

void CVbyteP2P::DisableDebug()
{
    s_debug = false;
}

int CVbyteP2P::CreateInstance(Callback onEvent, Callback onError, void *userData)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_sdk.loaded || liveInstances() >= s_sdk.maxInstances)
        return -1;
    auto instance = std::make_shared<Instance>();
    instance->id = s_sdk.nextId++;
    instance->onEvent = onEvent;
    instance->onError = onError;
    instance->userData = userData;
    s_sdk.instances.emplace(instance->id, instance);
    return instance->id;
}

bool CVbyteP2P::PlayURL(int instanceId, const char *url)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    const std::shared_ptr<Instance> instance = findInstance(instanceId);
    if (!instance || instance->started)
        return false;
    instance->started = true;
    instance->url = url ? url : "";
    startRelay(instance);
    return true;
}

void CVbyteP2P::Unplay(int instanceId)
{
    std::shared_ptr<Instance> instance;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        instance = findInstance(instanceId);
        s_sdk.instances.erase(instanceId);
    }
    // Outside the lock: a callback in flight may still ask for its user data.
    if (instance)
        instance->stop();
}

void *CVbyteP2P::GetUserData(int instanceId)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    const std::shared_ptr<Instance> instance = findInstance(instanceId);
    return instance ? instance->userData : nullptr;
}

int CVbyteP2P::GetInstanceCount()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return liveInstances();
}

void CVbyteP2P::SetMaxInstanceCount(int count)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_sdk.maxInstances = count;
}

void CVbyteP2P::Unload()
{
    std::map<int, std::shared_ptr<Instance>> instances;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        instances.swap(s_sdk.instances);
        const int nextId = s_sdk.nextId;
        s_sdk = SdkState();
        s_sdk.nextId = nextId; // ids stay unique for the life of the process
    }
    for (auto &entry : instances)
        entry.second->stop();
    retireIdleWorkers();
}
