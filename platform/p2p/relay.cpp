/*
 * Runs one instance's playback from start to end. The stream URL is parsed and the origin opened
 * through OriginConnection; only after the origin has answered is a loopback listener opened on a
 * kernel-chosen port behind a random path, and its URL sent out as EventLocalUrl. acceptPlayer
 * reads local connections side by side until one sends a GET for that path. pump then passes the
 * origin's body to that player, taking its framing from the origin's header and moving it by
 * splice when it can, else through a block in user memory. Every outcome goes through report,
 * which marks the instance over for any code but EventLocalUrl.
 */
#include "relay.h"

#include "originconnection.h"
#include "relayinstance.h"
#include "relaysupport.h"
#include "streamurl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cvbyte {

namespace {

// Large blocks keep the relay near the speed of a direct fetch; one block is all an instance buffers.
constexpr size_t kBlockSize = 256 * 1024;
// The largest a player's request may grow before its header ends; a longer one gets 431. Reads
// come in 2048-byte steps, so the stored text can pass this by up to 2047 bytes before the check
// sees it.
constexpr size_t kMaxPlayerRequest = 8 * 1024;
// Connections to the local port are read side by side, each with a short deadline for its request,
// so local programs that connect and dribble cannot keep the player out.
constexpr size_t kMaxPendingPlayers = 256;
// The most accepts per wake-up of the listener, so a flood of new connections cannot starve the
// reading of those already pending.
constexpr int kAcceptsPerRound = 256;
// The deadline runs from accept; a connection without a whole request by then is dropped from the
// pending list without an answer.
constexpr auto kPlayerRequestTimeout = std::chrono::seconds(2);
// When accept fails for a reason other than an empty backlog, and no pending connection is left to
// give up its descriptor, the listener is left out of poll for this long so a lasting EMFILE or
// ENFILE does not spin the loop.
constexpr auto kNoDescriptorPause = std::chrono::milliseconds(100);
// How long the origin may send nothing before the stream counts as stalled; each read or wait gets
// a fresh deadline, so this bounds silence, not the whole transfer.
constexpr auto kStallTimeout = std::chrono::seconds(60);
// The longest closePlayer waits for the player to close its side.
constexpr auto kLingerTimeout = std::chrono::seconds(1);

// A connection to the local port that has not yet sent a whole request.
struct Pending
{
    std::unique_ptr<Connection> connection;
    // Everything read so far; serve parses it only once it holds the blank line that ends the
    // header.
    std::string request;
    // Passing it drops the connection even if bytes are still arriving.
    Clock::time_point deadline;
};

// Waiting: the header is not complete yet. Done: the connection was answered, or its peer closed
// or failed, and it leaves the list. Player: its descriptor now belongs to the player.
enum class Served { Waiting, Done, Player };

// Best effort and without a body: the send result is ignored, and MSG_NOSIGNAL keeps a peer that
// already left from raising SIGPIPE.
void answerAndClose(Connection &c, const char *status)
{
    const std::string text = std::string("HTTP/1.1 ") + status
        + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] ssize_t n = ::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Reads what the connection has sent and answers it once its header is complete; the player's
// socket moves into `player`.
Served serve(Pending &p, const std::string &path, Connection &player)
{
    char buf[2048];
    // Drains what the nonblocking socket holds right now. The loop stops on EAGAIN or once the
    // request has passed the limit; a zero read or any other error ends the connection.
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
        return Served::Done; // closed or failed
    }
    // Only a complete header is judged; without one the connection keeps waiting, unless it
    // already passes the limit, which gets 431.
    const size_t headerEnd = p.request.find("\r\n\r\n");
    if (headerEnd == std::string::npos) {
        if (p.request.size() <= kMaxPlayerRequest)
            return Served::Waiting;
        answerAndClose(*p.connection, "431 Request Header Fields Too Large");
        return Served::Done;
    }
    // Splits the request line on its first two spaces: "GET /ab12?x=1 HTTP/1.1" gives method GET
    // and, once the query is cut at '?', target /ab12, so a query on the local URL is accepted.
    const std::string line = p.request.substr(0, p.request.find("\r\n"));
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    const std::string method = line.substr(0, sp1);
    std::string target = sp1 == std::string::npos ? std::string() : line.substr(sp1 + 1, sp2 - sp1 - 1);
    target = target.substr(0, target.find('?'));
    // The path is checked before the method, so any request for another path gets 404, whatever
    // its method.
    if (target != path) {
        answerAndClose(*p.connection, "404 Not Found");
        return Served::Done;
    }
    if (method != "GET") {
        answerAndClose(*p.connection, "405 Method Not Allowed");
        return Served::Done;
    }
    // Swaps the descriptors: the socket now belongs to player, and the pending entry holds what
    // player held before, never the same descriptor.
    std::swap(player.fd, p.connection->fd);
    return Served::Player;
}

// 128 random bits as the local URL's path: other local users cannot guess it.
bool randomPath(std::string &path)
{
    unsigned char random[16];
    // A short read or a failure of getrandom makes play give up rather than offer a guessable
    // path.
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return false;
    // Each byte becomes two lower-case hex digits, high nibble first: byte 0xA7 gives "a7", so the
    // path is '/' plus 32 characters.
    static const char hex[] = "0123456789abcdef";
    path = "/";
    for (unsigned char b : random) {
        path += hex[b >> 4];
        path += hex[b & 15];
    }
    return true;
}

} // namespace

Relay::Relay(RelayInstance &instance)
    : m_instance(instance)
    , m_io(instance)
{
}

void Relay::event(int code, const std::string &text)
{
    report(m_instance.onEvent, code, text);
}

void Relay::error(int code, const std::string &text)
{
    report(m_instance.onError, code, text);
}

void Relay::report(CVbyteP2P::Callback callback, int code, const std::string &text)
{
    // A failure frees the instance's place before the owner hears of it, so that a burst of
    // failing plays cannot fill the limit while their owners are busy.
    if (code != CVbyteP2P::EventLocalUrl) {
        // EventRelayEnded is the normal end: it marks the instance over without counting as a
        // failure. Any other code but the local URL counts as one, which keeps run from adding its
        // own end event.
        m_instance.over = true;
        m_failed = code != CVbyteP2P::EventRelayEnded;
    }
    // During a stop the callbacks are no longer called, though the flags above are still set.
    if (!m_instance.stopping && callback)
        callback(code, text.c_str(), m_instance.id);
}

// errno is read here, so for StreamReadFailed it must still hold the failing call's error. A code
// not listed reports nothing.
void Relay::streamBroke(int code, const Connection &origin)
{
    switch (code) {
    case CVbyteP2P::StreamReadFailed:
        error(code, "stream from the origin broke off: " + errnoText(errno));
        break;
    case CVbyteP2P::StreamTruncated:
        error(code, "origin ended the stream before its announced end");
        break;
    case CVbyteP2P::StreamTlsFailed:
        error(code, "TLS failure on the stream from the origin: " + InstanceIo::tlsErrorText(origin));
        break;
    case CVbyteP2P::StreamBadChunk:
        error(code, "origin sent a broken chunk");
        break;
    case CVbyteP2P::StreamStalled:
        error(code, "origin stopped sending");
        break;
    }
}

void Relay::run()
{
    // play returns on every outcome, failed or not; the owner hears of each end either as its
    // failure or as the event below.
    play();
    // The owner learns of every end, so that it can forget the playback: the SDK frees the
    // instance once this callback has returned.
    if (!m_failed)
        event(CVbyteP2P::EventRelayEnded, "relay ended");
}

// The order matters: the origin is opened and has answered 2xx before any local URL is offered, so
// a player never gets a URL with no stream behind it.
void Relay::play()
{
    const int id = m_instance.id;
    StreamUrl url;
    switch (StreamUrl::parse(m_instance.url, url)) {
    case StreamUrl::Problem::Empty:
        error(CVbyteP2P::PlayUrlEmpty, "empty stream URL");
        return;
    case StreamUrl::Problem::Unsupported:
        error(CVbyteP2P::PlayUrlUnsupported, "unsupported stream URL scheme");
        return;
    case StreamUrl::Problem::Malformed:
        error(CVbyteP2P::PlayUrlMalformed, "malformed stream URL");
        return;
    case StreamUrl::Problem::None:
        break;
    }

    OriginConnection origin(m_io);
    if (!origin.open(url)) {
        // An empty failure means the instance was stopped. Nothing is reported here, and run's end
        // event is also held back by report because the instance is stopping.
        if (!origin.failure().empty()) {
            debugLine("instance %d: %s", id, origin.failure().c_str());
            event(CVbyteP2P::EventOriginFailed, origin.failure());
        }
        return;
    }

    std::string path;
    if (!randomPath(path)) {
        event(CVbyteP2P::EventOriginFailed, "no randomness for the local path");
        return;
    }
    Connection listener;
    int port = 0;
    if (!listenLocal(listener, port)) {
        event(CVbyteP2P::EventOriginFailed, "cannot listen on the loopback interface: " + errnoText(errno));
        return;
    }
    debugLine("instance %d: origin answered %d, listening on port %d", id, origin.answer().status, port);
    event(CVbyteP2P::EventLocalUrl, "http://127.0.0.1:" + std::to_string(port) + path);

    Connection player;
    // Fails only on a stop or a failed poll. Neither is reported as a failure, so run ends the
    // playback with EventRelayEnded unless the instance is stopping.
    if (!acceptPlayer(listener, path, player))
        return;
    // One player per playback: the listener closes at once, so no later connection to the port
    // reaches the relay.
    listener.close();
    debugLine("instance %d: player attached", id);
    pump(origin.connection(), origin.answer(), player);
    debugLine("instance %d: relay ended", id);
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
    // Entries stay in accept order, so the front is the oldest; both eviction rules below rely on
    // this.
    std::vector<Pending> pending; // oldest first
    // min means accepting is on from the start; after a failed accept it holds the time when
    // accepting may resume.
    auto acceptPaused = Clock::time_point::min();
    for (;;) {
        const bool accepting = Clock::now() >= acceptPaused;
        std::vector<pollfd> fds;
        fds.push_back({m_io.wakeFd(), POLLIN, 0});
        // While paused, the listener stays in the set with no events so the indices stay fixed: 0
        // is the wake descriptor, 1 the listener, and i + 2 pending entry i.
        fds.push_back({listener.fd, static_cast<short>(accepting ? POLLIN : 0), 0});
        // The poll wakes at the earliest pending deadline, or at the end of an accept pause.
        auto nearest = accepting ? kNoDeadline : acceptPaused;
        for (const Pending &p : pending) {
            fds.push_back({p.connection->fd, POLLIN, 0});
            nearest = std::min(nearest, p.deadline);
        }
        const int r = ::poll(fds.data(), fds.size(), pollTimeout(nearest));
        if (r < 0 && errno != EINTR)
            return false;
        // A stop, or anything readable on the wake descriptor, ends the wait for a player.
        if (m_io.stopping() || fds[0].revents)
            return false;

        // Rebuilds the list with only the entries still waiting whose deadline has not passed;
        // those served to Done or expired stay in the old vector and go with it.
        std::vector<Pending> waiting;
        waiting.reserve(pending.size());
        const auto after = Clock::now();
        for (size_t i = 0; i < pending.size(); ++i) {
            Pending &p = pending[i];
            Served served = Served::Waiting;
            // Any event that poll flagged, hang-up and error included, leads to serve, which then
            // sees the close or failure through recv.
            if (fds[i + 2].revents)
                served = serve(p, path, player);
            if (served == Served::Player)
                return true;
            if (served == Served::Waiting && after < p.deadline)
                waiting.push_back(std::move(p));
        }
        pending.swap(waiting);

        // Accepts only when the listener itself is readable; otherwise poll runs again.
        if (!(fds[1].revents & POLLIN))
            continue;
        for (int n = 0; n < kAcceptsPerRound; ++n) {
            const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // ECONNABORTED is a connection that left before it was accepted; the next try
                // still counts toward this round's limit.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if ((errno == EMFILE || errno == ENFILE) && !pending.empty()) {
                    pending.erase(pending.begin()); // the oldest gives its descriptor
                    continue;
                }
                // EAGAIN means the backlog is empty. Any other error, running out of descriptors
                // with nothing left to give included, pauses accepting for kNoDescriptorPause.
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    acceptPaused = Clock::now() + kNoDescriptorPause;
                break;
            }
            // At the cap the oldest makes room, so a crowd of idle connections cannot keep a new
            // one out.
            if (pending.size() >= kMaxPendingPlayers)
                pending.erase(pending.begin());
            Pending p{std::make_unique<Connection>(), std::string(), Clock::now() + kPlayerRequestTimeout};
            p.connection->fd = fd;
            // A player sends its request as soon as it connects: it is often here already.
            const Served served = serve(p, path, player);
            if (served == Served::Player)
                return true;
            // Done connections are not kept; a waiting newcomer goes to the back as the newest.
            if (served == Served::Waiting)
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
    // Reads and drops whatever the player still sends until it closes, a recv error other than
    // EAGAIN or EINTR occurs, or the wait stops returning Ok, which happens at the latest at the
    // deadline.
    while (m_io.wait(player.fd, POLLIN, deadline) == Io::Ok) {
        const ssize_t n = ::recv(player.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
    }
    player.close();
}

void Relay::pump(Connection &origin, const OriginAnswer &answer, Connection &player)
{
    // The answer's header picks the framing. Chunked wins over a length, and a 204 without a
    // length counts as a body of length zero. Anything else keeps the Close default, read until
    // the origin closes.
    const auto te = answer.headers.find("transfer-encoding");
    const auto cl = answer.headers.find("content-length");
    if (te != answer.headers.end() && lower(te->second).find("chunked") != std::string::npos) {
        m_framing = Framing::Chunked;
    } else if (cl != answer.headers.end()) {
        // The length must be 1 to 19 decimal digits, so stoull cannot overflow: the largest,
        // 9999999999999999999, is below 2^64, which is about 1.8×10^19.
        if (cl->second.empty() || cl->second.size() > 19
            || !std::all_of(cl->second.begin(), cl->second.end(), isDigit)) {
            error(CVbyteP2P::StreamBadChunk, "origin announced an unreadable length");
            return;
        }
        m_framing = Framing::Length;
        m_remaining = std::stoull(cl->second);
    } else if (answer.status == 204) {
        m_framing = Framing::Length;
    }

    std::string contentType = "application/octet-stream";
    const auto ct = answer.headers.find("content-type");
    // The origin's Content-Type is passed on only when it has no byte below 0x20, which keeps CR
    // and LF out of the header written to the player; otherwise application/octet-stream is used.
    if (ct != answer.headers.end() && !ct->second.empty()
        && std::none_of(ct->second.begin(), ct->second.end(), [](char c) { return c >= 0 && c < 0x20; }))
        contentType = ct->second;
    // The player always gets 200 with Connection: close. A length is announced only for Length
    // framing; otherwise the player reads until the relay closes, since chunks are decoded and not
    // passed on.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\n";
    if (m_framing == Framing::Length)
        head += "Content-Length: " + std::to_string(m_remaining) + "\r\n";
    head += "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
    if (m_io.writeAll(player, head.data(), head.size(), kNoDeadline) != Io::Ok)
        return;

    // An announced length of zero ends at once, with no body read.
    bool done = m_framing == Framing::Length && m_remaining == 0;
    // Body bytes that arrived with the origin's header go out first, under the same framing as the
    // rest.
    if (!done && !answer.bodyStart.empty()
        && !forward(origin, player, answer.bodyStart.data(), answer.bodyStart.size(), done))
        return;
    // splice is tried only for plain TCP bodies that are not chunked, since TLS bytes need
    // decrypting and chunks need decoding in user memory. Unavailable falls back to the read loop;
    // Ended means the relay is over.
    if (!done && !origin.ssl && m_framing != Framing::Chunked) {
        switch (splice(origin, player)) {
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
        // With a known length a read never asks for more than remains, so bytes past the body stay
        // unread: with 100 bytes left, cap is 100 rather than 262144.
        if (m_framing == Framing::Length)
            cap = static_cast<size_t>(std::min<unsigned long long>(cap, m_remaining));
        size_t got = 0;
        const Io r = m_io.readSome(origin, m_block.get(), cap, got, Clock::now() + kStallTimeout, player.fd);
        switch (r) {
        case Io::Ok:
            if (!forward(origin, player, m_block.get(), got, done))
                return;
            break;
        case Io::Eof:
            // Only a close-framed body may end with the origin closing; for a length or chunked
            // body, EOF before its end is truncation.
            if (m_framing != Framing::Close) {
                streamBroke(CVbyteP2P::StreamTruncated, origin);
                return;
            }
            done = true;
            break;
        case Io::TlsFailed:
            streamBroke(CVbyteP2P::StreamTlsFailed, origin);
            return;
        case Io::TimedOut:
            streamBroke(CVbyteP2P::StreamStalled, origin);
            return;
        case Io::Failed:
            streamBroke(CVbyteP2P::StreamReadFailed, origin);
            return;
        // A stop or a player that went away ends the relay without an error report.
        case Io::Stopped:
        case Io::PeerGone:
            return;
        }
    }
    // Reached only once the whole body has gone out; the player is closed gently so the stream's
    // tail is not lost.
    origin.close();
    closePlayer(player);
}

// Passes the body bytes data[0..size) on to the player; false when the relay must end.
bool Relay::forward(Connection &origin, Connection &player, const char *data, size_t size, bool &done)
{
    // Length framing trims the data to what remains, so surplus bytes from the origin are dropped,
    // and sets done on reaching zero. Close framing passes everything on.
    if (m_framing != Framing::Chunked) {
        if (m_framing == Framing::Length) {
            size = static_cast<size_t>(std::min<unsigned long long>(size, m_remaining));
            m_remaining -= size;
            done = m_remaining == 0;
        }
        return m_io.writeAll(player, data, size, kNoDeadline) == Io::Ok;
    }
    // Each decode step reports how many input bytes it used and the body bytes it found. The loop
    // stops when the input runs out or the decoder leaves Running.
    while (size > 0 && m_chunks.state() == ChunkDecoder::State::Running) {
        const char *body = nullptr;
        size_t bodySize = 0;
        const size_t used = m_chunks.decode(data, size, body, bodySize);
        if (m_chunks.state() == ChunkDecoder::State::Broken) {
            streamBroke(CVbyteP2P::StreamBadChunk, origin);
            return false;
        }
        if (bodySize > 0 && m_io.writeAll(player, body, bodySize, kNoDeadline) != Io::Ok)
            return false;
        data += used;
        size -= used;
    }
    // done is set only when the decoder has reached the stream's end.
    done = m_chunks.state() == ChunkDecoder::State::Done;
    return true;
}

// A plain body moves from socket to socket through a pipe without passing through user memory;
// the pipe's size bounds what the relay holds.
Relay::Spliced Relay::splice(Connection &origin, Connection &player)
{
    const bool counted = m_framing == Framing::Length;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0)
        return Spliced::Unavailable;
    Connection pipeIn, pipeOut;
    pipeOut.fd = pipeFds[0];
    pipeIn.fd = pipeFds[1];
    // Asks for a pipe of four blocks, 1 MiB. If the kernel refuses, the pipe keeps its current
    // size, read back with F_GETPIPE_SZ as the capacity.
    const int size = ::fcntl(pipeIn.fd, F_SETPIPE_SZ, int(kBlockSize) * 4);
    const size_t capacity = size > 0 ? size_t(size) : ::fcntl(pipeIn.fd, F_GETPIPE_SZ);

    // Bytes taken from the origin but not yet given to the player; it stays within the capacity.
    size_t inPipe = 0;
    bool originDone = false;
    for (;;) {
        if (m_io.stopping())
            return Spliced::Ended;
        bool progress = false;
        // Fills only the free room of the pipe, and with a known length never more than remains,
        // so nothing past the body is read: with 300 bytes left, want is at most 300.
        if (!originDone && inPipe < capacity) {
            size_t want = capacity - inPipe;
            if (counted)
                want = size_t(std::min<unsigned long long>(want, m_remaining));
            const ssize_t n = ::splice(origin.fd, nullptr, pipeIn.fd, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                inPipe += size_t(n);
                progress = true;
                if (counted) {
                    m_remaining -= size_t(n);
                    originDone = m_remaining == 0;
                }
            } else if (n == 0) {
                if (counted) {
                    streamBroke(CVbyteP2P::StreamTruncated, origin);
                    return Spliced::Ended;
                }
                originDone = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                streamBroke(CVbyteP2P::StreamReadFailed, origin);
                return Spliced::Ended;
            }
        }
        // The pipe drains to the player whenever it holds bytes, also after the origin is done.
        if (inPipe > 0) {
            const ssize_t n = ::splice(pipeOut.fd, nullptr, player.fd, nullptr, inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                inPipe -= size_t(n);
                progress = true;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return Spliced::Ended; // the player went away
            }
        }
        // Finished only when the origin has delivered everything and the pipe is empty.
        if (originDone && inPipe == 0)
            return Spliced::Done;
        if (progress)
            continue;
        // Nothing moved: with bytes in the pipe the player is the one to wait for, else the origin.
        const Io w = inPipe > 0 ? m_io.wait(player.fd, POLLOUT, kNoDeadline)
                                : m_io.wait(origin.fd, POLLIN, Clock::now() + kStallTimeout, player.fd);
        // The player's wait has no deadline, so only the origin's wait can time out as a stall;
        // any result other than Ok, such as a stop, ends the relay.
        if (w == Io::TimedOut) {
            streamBroke(CVbyteP2P::StreamStalled, origin);
            return Spliced::Ended;
        }
        if (w != Io::Ok)
            return Spliced::Ended;
    }
}

} // namespace cvbyte
