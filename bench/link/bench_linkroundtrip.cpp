// Round trip from a message 100 to its 101 against the built zv_service over its local socket, with
// its log written to a file and the P2P SDK answering at once (an empty stream URL fails on the
// SDK's own thread straight away), against a bare peer (this program run with --bare-peer) that
// answers the same 100 with the same 101 at once and logs nothing. Rounds alternate which of the
// two goes first; each round's ratio is of the two medians.
//
//   bench_linkroundtrip [round trips per round, default 2000] [rounds, default 10]

#include "barepeer.h"
#include "benchservice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>

#include <cstdio>
#include <vector>

namespace {

// Microseconds per round trip, count times on one connection; appended to all.
std::vector<double> roundTrips(const BenchService &peer, int count, std::vector<double> *all = nullptr)
{
    QLocalSocket socket;
    socket.connectToServer(peer.socketName());
    if (!socket.waitForConnected(10000))
        qFatal("cannot connect to %s", qPrintable(peer.socketName()));
    const QByteArray request = linkFrame(100, QStringLiteral("1234567"), QString());
    QByteArray pending;
    std::vector<double> times;
    times.reserve(size_t(count));
    QElapsedTimer timer;
    for (int i = 0; i < count; ++i) {
        timer.start();
        socket.write(request);
        socket.flush();
        if (waitForFrame(socket, pending, 10000).isEmpty())
            qFatal("no answer from %s", qPrintable(peer.socketName()));
        times.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
    if (all)
        all->insert(all->end(), times.begin(), times.end());
    return times;
}

} // namespace

int main(int argc, char *argv[])
{
    runBarePeerIfAsked(argc, argv);
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 2000;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 10;

    BenchService service;
    BenchService bare(QCoreApplication::applicationFilePath(), {QStringLiteral("--bare-peer")});
    if (!service.start() || !bare.start()) {
        std::fprintf(stderr, "zv_service or the bare peer did not start\n");
        return 1;
    }
    roundTrips(service, 500); // warm-up
    roundTrips(bare, 500);

    std::printf("%d round trips per round [microseconds]; service log in %s\n", count, qPrintable(service.logPath()));
    std::printf("%6s %16s %18s %8s\n", "round", "service median", "bare peer median", "ratio");
    std::vector<double> ratios, allService, allBare;
    for (int round = 1; round <= rounds; ++round) {
        double s = 0, b = 0;
        if (round % 2) {
            s = medianOf(roundTrips(service, count, &allService));
            b = medianOf(roundTrips(bare, count, &allBare));
        } else {
            b = medianOf(roundTrips(bare, count, &allBare));
            s = medianOf(roundTrips(service, count, &allService));
        }
        ratios.push_back(s / b);
        std::printf("%6d %16.1f %18.1f %8.3f\n", round, s, b, ratios.back());
        std::fflush(stdout);
    }
    std::printf("all rounds [microseconds]  %10s %10s %10s\n", "median", "p99", "p99.9");
    std::printf("  service                  %10.1f %10.1f %10.1f\n", medianOf(allService), percentileOf(allService, 0.99),
                percentileOf(allService, 0.999));
    std::printf("  bare peer                %10.1f %10.1f %10.1f\n", medianOf(allBare), percentileOf(allBare, 0.99),
                percentileOf(allBare, 0.999));
    printRatios("median round trip service / bare peer", ratios);
    std::printf("peak resident memory: service %ld KiB, bare peer %ld KiB\n", service.peakRssKiB(), bare.peakRssKiB());
    return 0;
}
