// Stream throughput through the built zv_service's P2P relay against a direct fetch of the same
// origin, and the service's peak resident memory. The origin is a child process serving a stream
// of the given size over HTTP on 127.0.0.1. The service runs as a user runs it, its log written to
// a file. A relay run sends message 100 with the origin's URL over the service's local socket,
// takes the local URL from the 101 and fetches it to the end (timed from the 100), then closes the
// stream with 102; a direct run fetches the origin itself. Rounds alternate which goes first.
//
//   bench_p2p_relay [--size-mib N] [--rounds R]     (defaults: 1024 MiB, 5 rounds)

#include "benchservice.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t kBlock = 256 * 1024;

bool sendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

[[noreturn]] void serveOrigin(int listenFd, unsigned long long size)
{
    std::unique_ptr<char[]> block(new char[kBlock]);
    std::mt19937_64 random(42);
    for (size_t i = 0; i < kBlock; i += 8) {
        const unsigned long long word = random();
        std::memcpy(block.get() + i, &word, 8);
    }
    for (;;) {
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request.append(buf, size_t(n));
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nContent-Length: "
            + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
        bool ok = sendAll(fd, head.data(), head.size());
        for (unsigned long long sent = 0; ok && sent < size;) {
            const size_t n = size_t(std::min<unsigned long long>(kBlock, size - sent));
            ok = sendAll(fd, block.get(), n);
            sent += n;
        }
        ::close(fd);
    }
}

// GET url's path from 127.0.0.1:port, reading the body to the end in large blocks; the body size.
long long fetch(int port, const std::string &path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    sendAll(fd, request.data(), request.size());
    std::unique_ptr<char[]> buf(new char[kBlock]);
    std::string head;
    long long body = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.get(), kBlock, 0);
        if (n <= 0)
            break;
        if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            // Still in the header: find its end in this read.
            head.append(buf.get(), size_t(n));
            const size_t end = head.find("\r\n\r\n");
            if (end != std::string::npos) {
                body += (long long)(head.size() - end - 4);
                head.resize(end + 4);
            }
            continue;
        }
        body += n;
    }
    ::close(fd);
    return body;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// MiB/s of a direct fetch of the origin, or -1 when the body came short.
double direct(int originPort, unsigned long long size)
{
    const auto start = std::chrono::steady_clock::now();
    const long long got = fetch(originPort, "/live/bench.flv");
    if (got != (long long)size) {
        std::fprintf(stderr, "direct fetch: %lld of %llu bytes\n", got, size);
        return -1;
    }
    return double(got) / secondsSince(start) / (1 << 20);
}

// MiB/s of the stream through the service, from the 100 to the end of the body; -1 on failure.
double relayed(QLocalSocket &link, const QString &originUrl, unsigned long long size)
{
    const QString roomId = QStringLiteral("1234567");
    const auto start = std::chrono::steady_clock::now();
    link.write(linkFrame(100, roomId, originUrl));
    link.flush();
    QByteArray pending;
    const StreamResult result = parseStreamResult(waitForFrame(link, pending, 30000));
    if (result.type != 101 || result.code != 0) {
        std::fprintf(stderr, "relay failed: answer %u, code %d\n", result.type, result.code);
        return -1;
    }
    const QUrl local(result.stream);
    const long long got = fetch(local.port(), local.path().toStdString());
    const double rate = double(got) / secondsSince(start) / (1 << 20);
    link.write(linkFrame(102, roomId));
    link.flush();
    if (got != (long long)size) {
        std::fprintf(stderr, "relayed fetch: %lld of %llu bytes\n", got, size);
        return -1;
    }
    return rate;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned long long sizeMiB = 1024;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size-mib") == 0)
            sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
    }
    const unsigned long long size = sizeMiB * 1024 * 1024;

    // The origin is forked before Qt starts any thread.
    const int listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listenFd, 8);
    ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&address), &length);
    const int originPort = ntohs(address.sin_port);
    const pid_t origin = ::fork();
    if (origin == 0)
        serveOrigin(listenFd, size);
    ::close(listenFd);

    int status = 0;
    {
        QCoreApplication app(argc, argv);
        BenchService service;
        QLocalSocket link;
        if (!service.start()) {
            std::fprintf(stderr, "zv_service did not start\n");
            status = 1;
        } else {
            link.connectToServer(service.socketName());
            if (!link.waitForConnected(10000)) {
                std::fprintf(stderr, "cannot connect to zv_service\n");
                status = 1;
            }
        }
        const QString originUrl = QStringLiteral("http://127.0.0.1:%1/live/bench.flv").arg(originPort);
        std::vector<double> ratios;
        if (status == 0) {
            std::printf("stream: %llu MiB, rounds: %d; service log in %s\n", sizeMiB, rounds, qPrintable(service.logPath()));
            std::printf("%6s %16s %16s %8s\n", "round", "direct [MiB/s]", "relay [MiB/s]", "ratio");
        }
        for (int round = 1; status == 0 && round <= rounds; ++round) {
            double d = 0, r = 0;
            if (round % 2) {
                d = direct(originPort, size);
                r = d > 0 ? relayed(link, originUrl, size) : -1;
            } else {
                r = relayed(link, originUrl, size);
                d = r > 0 ? direct(originPort, size) : -1;
            }
            if (d <= 0 || r <= 0) {
                status = 1;
                break;
            }
            ratios.push_back(r / d);
            std::printf("%6d %16.0f %16.0f %8.3f\n", round, d, r, ratios.back());
            std::fflush(stdout);
        }
        if (status == 0) {
            printRatios("throughput relay / direct (target at least 0.80)", ratios);
            std::printf("peak resident memory of zv_service: %.1f MiB (target below 64 MiB)\n",
                        double(service.peakRssKiB()) / 1024.0);
        }
    }
    ::kill(origin, SIGTERM);
    ::waitpid(origin, nullptr, 0);
    return status;
}
