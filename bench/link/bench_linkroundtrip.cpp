// Round trip from a message 100 to its 101, with the P2P SDK answering at once (an empty stream
// URL fails on the SDK's own thread straight away), against a bare echo of the same bytes over a
// local socket.
//
//   bench_linkroundtrip [round trips, default 20000]

#include "benchsupport.h"
#include "zvserverchannel.h"
#include "zvserverprocesshost.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocalServer>

#include <atomic>
#include <cstdio>

INITIALIZE_EASYLOGGINGPP

namespace {

// Sends request, waits for replySize bytes back, count times; microseconds per round trip.
std::vector<double> roundTrips(const QString &name, const QByteArray &request, int replySize, int count)
{
    std::vector<double> times;
    times.reserve(size_t(count));
    std::atomic<bool> finished{false};
    ClientThread client(name, [&](QLocalSocket &socket) {
        QElapsedTimer timer;
        for (int i = 0; i < count; ++i) {
            timer.start();
            socket.write(request);
            socket.flush();
            while (socket.bytesAvailable() < replySize) {
                if (!socket.waitForReadyRead(10000))
                    qFatal("no reply from %s", qPrintable(name));
            }
            const QByteArray reply = socket.read(replySize);
            times.push_back(double(timer.nsecsElapsed()) / 1000.0);
        }
        finished = true;
    });
    client.start();
    while (!finished)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    client.wait();
    return times;
}

void report(const char *name, const std::vector<double> &times)
{
    std::printf("%-28s %10.1f %10.1f %10.1f\n", name, median(times), percentile(times, 0.99), percentile(times, 0.999));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    quietLogging();
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 20000;

    ZvServerProcessHost host;
    if (!host.start())
        qFatal("cannot listen on zv_service");

    QLocalServer echo;
    echo.listen(QStringLiteral("bench_link_echo"));
    QObject::connect(&echo, &QLocalServer::newConnection, [&] {
        QLocalSocket *socket = echo.nextPendingConnection();
        QObject::connect(socket, &QLocalSocket::readyRead, [socket] {
            socket->write(socket->readAll());
            socket->flush();
        });
    });

    const QString roomId = QStringLiteral("1234567");
    const QByteArray open = ZvServerChannel::buildFrame(MsgOpenP2pStream, roomId, QStringLiteral(""));
    const int resultSize = ZvServerChannel::buildFrame(MsgP2pStreamResult, qint32(-100), roomId, QStringLiteral("")).size();

    // Warm-up, then the measured runs, interleaved so that both see the same machine.
    roundTrips(QStringLiteral("zv_service"), open, resultSize, 1000);
    roundTrips(QStringLiteral("bench_link_echo"), open, open.size(), 1000);
    const std::vector<double> service = roundTrips(QStringLiteral("zv_service"), open, resultSize, count);
    const std::vector<double> bare = roundTrips(QStringLiteral("bench_link_echo"), open, open.size(), count);

    std::printf("%d round trips [microseconds]\n", count);
    std::printf("%-28s %10s %10s %10s\n", "", "median", "p99", "p99.9");
    report("100 -> 101 (service)", service);
    report("bare echo", bare);
    std::printf("median ratio service / bare echo: %.2f\n", median(service) / median(bare));
    return 0;
}
