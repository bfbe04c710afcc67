// Frames per second that the built zv_service reads and handles from one client over its local
// socket, with its log written to a file, against a bare peer (this program run with --bare-peer)
// that decodes the same frames with one QDataStream and read transactions and logs nothing. A run
// writes the frames and then a message 100, and ends when its 101 arrives: frames are handled in
// order, so all of them are done by then. Rounds alternate which of the two goes first.
//
// Each 103 makes the service show the reminder card, so its runs take a 20th of the frames; the
// service gets an Xvfb display of its own for that.
//
//   bench_linkframes [frames per run, default 200000] [rounds, default 5] [only this type: 999, 107 or 103]

#include "barepeer.h"
#include "benchdisplay.h"
#include "benchservice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Stream
{
    const char *name;
    QByteArray frame;
    int share; // of the frames per run: the card that each 103 shows makes them slow
};

// Seconds from the first byte written to the 101 that answers the closing 100.
double runOnce(const BenchService &peer, const QByteArray &bytes)
{
    QLocalSocket socket;
    socket.connectToServer(peer.socketName());
    if (!socket.waitForConnected(10000))
        qFatal("cannot connect to %s", qPrintable(peer.socketName()));
    QElapsedTimer timer;
    timer.start();
    socket.write(bytes);
    socket.write(linkFrame(100, QStringLiteral("end"), QString()));
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(60000))
            qFatal("writing the frames stalled");
    }
    QByteArray pending;
    for (;;) {
        const QByteArray payload = waitForFrame(socket, pending, 120000);
        if (payload.isEmpty())
            qFatal("no answer to the closing 100");
        if (parseStreamResult(payload).type == 101)
            break;
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    socket.disconnectFromServer();
    return seconds;
}

} // namespace

int main(int argc, char *argv[])
{
    runBarePeerIfAsked(argc, argv);
    QCoreApplication app(argc, argv);
    const int frames = argc > 1 ? QByteArray(argv[1]).toInt() : 200000;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 5;
    const QByteArray only = argc > 3 ? QByteArray(argv[3]) : QByteArray();

    // The service shows the reminder card for each 103, as on a desktop: it gets a display.
    BenchDisplay xvfb;
    if (!xvfb.start()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    BenchService service;
    service.useDisplay(xvfb.display());
    BenchService bare(QCoreApplication::applicationFilePath(), {QStringLiteral("--bare-peer")});
    if (!service.start() || !bare.start()) {
        std::fprintf(stderr, "zv_service or the bare peer did not start\n");
        return 1;
    }

    const std::vector<Stream> streams = {
        {"999 (passed over)",
         linkFrame(999, QStringLiteral("1234567"), QStringLiteral("http://origin.example/live/1234567.flv")), 1},
        {"107 (reminder switch)", linkFrame(107, true), 1},
        {"103 (client status)",
         linkFrame(103, QStringLiteral("1234567"), QStringLiteral("http://img.example/avatar/1234567.png"),
                   QStringLiteral("streamer")), 20},
    };

    std::printf("%d frames per run (a 20th of them for 103), %d rounds; service log in %s\n", frames, rounds, qPrintable(service.logPath()));
    for (const Stream &stream : streams) {
        if (!only.isEmpty() && !QByteArray(stream.name).startsWith(only))
            continue;
        const int count = std::max(1, frames / stream.share);
        const QByteArray bytes = stream.frame.repeated(count);
        std::printf("\n%s, %d frames per run\n%6s %16s %16s %8s\n", stream.name, count, "round", "service [fps]", "bare peer [fps]", "ratio");
        const QByteArray warmUp = stream.frame.repeated(std::min(count, 1000));
        runOnce(service, warmUp);
        runOnce(bare, warmUp);
        std::vector<double> ratios;
        for (int round = 1; round <= rounds; ++round) {
            double s = 0, b = 0;
            if (round % 2) {
                s = count / runOnce(service, bytes);
                b = count / runOnce(bare, bytes);
            } else {
                b = count / runOnce(bare, bytes);
                s = count / runOnce(service, bytes);
            }
            ratios.push_back(s / b);
            std::printf("%6d %16.0f %16.0f %8.3f\n", round, s, b, ratios.back());
            std::fflush(stdout);
        }
        printRatios("rate service / bare peer", ratios);
    }
    std::printf("\npeak resident memory: service %ld KiB, bare peer %ld KiB\n", service.peakRssKiB(), bare.peakRssKiB());
    return 0;
}
