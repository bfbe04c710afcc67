// Memory of the built zv_service over cycles of request bursts: each cycle connects 1000 clients
// that send one message 100 each (an empty stream URL, which the P2P SDK fails at once), waits for
// the 1000 answers and closes the clients; then, as the baseline, 1000 clients connect and close
// without a request. The service's resident memory is printed after each round; each cycle's ratio
// is of the memory after its requests to that after its connections only, and the growth is that of
// the last cycle's memory after requests to the first's.
//
//   bench_linkburst [cycles, default 10] [clients, default 1000]

#include "benchservice.h"

#include <QCoreApplication>
#include <QLocalSocket>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct Client
{
    QLocalSocket socket;
    QByteArray pending;
    int answers = 0;
};

// Connects the clients, lets each send its frame (none when empty), waits for one answer each
// when asked, then closes them all and gives the service time to settle (it gives memory back
// a second after the last connection closed).
bool round(BenchService &service, int clients, bool request)
{
    std::vector<std::unique_ptr<Client>> links;
    for (int i = 0; i < clients; ++i) {
        links.push_back(std::make_unique<Client>());
        Client *c = links.back().get();
        QObject::connect(&c->socket, &QLocalSocket::readyRead, [c] { c->answers += takeFrames(c->socket, c->pending); });
        c->socket.connectToServer(service.socketName());
        if (!c->socket.waitForConnected(10000)) {
            std::fprintf(stderr, "client %d cannot connect\n", i);
            return false;
        }
        QCoreApplication::processEvents();
    }
    if (request) {
        for (int i = 0; i < clients; ++i) {
            links[size_t(i)]->socket.write(linkFrame(100, QString::number(i), QString()));
            links[size_t(i)]->socket.flush();
        }
        const auto answered = [&] {
            int n = 0;
            for (const auto &c : links)
                n += c->answers;
            return n;
        };
        if (!spinUntil([&] { return answered() >= clients; }, 120000)) {
            std::fprintf(stderr, "only %d of %d requests answered\n", answered(), clients);
            return false;
        }
    }
    for (auto &c : links)
        c->socket.disconnectFromServer();
    links.clear();
    spinUntil([] { return false; }, 2500);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int cycles = argc > 1 ? QByteArray(argv[1]).toInt() : 10;
    const int clients = argc > 2 ? QByteArray(argv[2]).toInt() : 1000;
    raiseFileLimit();

    BenchService service;
    if (!service.start()) {
        std::fprintf(stderr, "zv_service did not start\n");
        return 1;
    }
    std::printf("zv_service resident memory [KiB], %d clients per round; log in %s\n", clients,
                qPrintable(service.logPath()));
    std::printf("at start %ld\n", service.rssKiB());
    std::printf("%6s %16s %22s %8s\n", "cycle", "after requests", "after connections only", "ratio");
    std::vector<long> bursts;
    std::vector<double> ratios;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        if (!round(service, clients, true))
            return 1;
        bursts.push_back(service.rssKiB());
        if (!round(service, clients, false))
            return 1;
        const long connectionsOnly = service.rssKiB();
        ratios.push_back(double(bursts.back()) / double(connectionsOnly));
        std::printf("%6d %16ld %22ld %8.3f\n", cycle, bursts.back(), connectionsOnly, ratios.back());
        std::fflush(stdout);
    }
    printRatios("after requests / after connections only", ratios);
    std::printf("growth, last / first cycle after requests: %.3f (target at most 1.10)\n",
                double(bursts.back()) / double(bursts.front()));
    std::printf("peak resident memory: %ld KiB\n", service.peakRssKiB());
    return 0;
}
