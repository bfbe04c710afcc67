// Relay throughput against a direct fetch of the same origin, and the relaying process's peak
// resident memory. The origin is a child process serving a stream of the given size over HTTP on
// 127.0.0.1; in each round this process fetches it once directly and once through the relay (the
// order alternating between rounds), and the best round of each is compared.
//
//   bench_p2p_relay [--size-mib N] [--rounds R]     (defaults: 1024 MiB, 5 rounds)

#include <cvbytep2p.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>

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

struct LocalUrl
{
    std::mutex mutex;
    std::condition_variable ready;
    int code = 0;
    std::string text;
} s_event;

int onSdkCall(int code, const char *text, int)
{
    std::lock_guard<std::mutex> lock(s_event.mutex);
    if (s_event.code == 0) {
        s_event.code = code;
        s_event.text = text;
    }
    s_event.ready.notify_all();
    return 0;
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double peakRssMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return -1;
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

    CVbyteP2P::LoadAndInit("/tmp/");
    CVbyteP2P::DisableDebug();
    const std::string originUrl = "http://127.0.0.1:" + std::to_string(originPort) + "/live/bench.flv";

    std::printf("stream: %llu MiB, rounds: %d\n", sizeMiB, rounds);
    double bestDirect = 0, bestRelay = 0;
    int status = 0;
    for (int round = 1; round <= rounds; ++round) {
        auto fetchDirect = [&](double &rate) {
            const auto start = std::chrono::steady_clock::now();
            const long long got = fetch(originPort, "/live/bench.flv");
            rate = double(got) / seconds(std::chrono::steady_clock::now() - start) / (1 << 20);
            return got;
        };
        double directRate = 0;
        long long direct = round % 2 ? fetchDirect(directRate) : 0;

        {
            std::lock_guard<std::mutex> lock(s_event.mutex);
            s_event.code = 0;
        }
        const auto start = std::chrono::steady_clock::now();
        const int id = CVbyteP2P::CreateInstance(onSdkCall, onSdkCall, nullptr);
        CVbyteP2P::PlayURL(id, originUrl.c_str());
        std::string localUrl;
        {
            std::unique_lock<std::mutex> lock(s_event.mutex);
            s_event.ready.wait(lock, [] { return s_event.code != 0; });
            if (s_event.code != CVbyteP2P::EventLocalUrl) {
                std::fprintf(stderr, "relay failed: %d %s\n", s_event.code, s_event.text.c_str());
                status = 1;
                break;
            }
            localUrl = s_event.text;
        }
        const size_t portStart = localUrl.find(':', 5) + 1;
        const size_t pathStart = localUrl.find('/', portStart);
        const long long relayed = fetch(std::atoi(localUrl.c_str() + portStart), localUrl.substr(pathStart));
        const double relayRate = double(relayed) / seconds(std::chrono::steady_clock::now() - start) / (1 << 20);
        CVbyteP2P::Unplay(id);
        if (round % 2 == 0)
            direct = fetchDirect(directRate);

        if (direct != (long long)size || relayed != (long long)size) {
            std::fprintf(stderr, "short read: direct %lld, relay %lld of %llu bytes\n", direct, relayed, size);
            status = 1;
            break;
        }
        std::printf("round %d: direct %.0f MiB/s, relay %.0f MiB/s\n", round, directRate, relayRate);
        std::fflush(stdout);
        bestDirect = std::max(bestDirect, directRate);
        bestRelay = std::max(bestRelay, relayRate);
    }
    CVbyteP2P::Unload();
    ::kill(origin, SIGTERM);
    ::waitpid(origin, nullptr, 0);
    if (status != 0)
        return status;

    std::printf("throughput ratio relay/direct (best rounds): %.2f   (target >= 0.80)\n", bestRelay / bestDirect);
    std::printf("peak resident memory of the relaying process: %.1f MiB   (target < 64 MiB)\n", peakRssMiB());
    return 0;
}
