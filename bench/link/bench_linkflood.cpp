// Round trip of a quiet client's message 100 to its 101 (an empty stream URL, which the P2P SDK
// fails at once) against the built zv_service, alone and beside a client that floods the service
// with frames as fast as it takes them. Rounds alternate: quiet alone, then quiet beside the flood
// (the flood runs only during its round); each round's median is taken, and the program prints the
// median of the per-round ratios (beside the flood / alone) with their minimum and maximum.
//
//   bench_linkflood [rounds, default 7] [round trips per round, default 200] [103|107, default 107]

#include "benchdisplay.h"
#include "benchservice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Writes blocks of frames on a thread of its own until stopped; never reads.
class Flood
{
public:
    Flood(const QString &socketPath, const QByteArray &block)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        qstrncpy(addr.sun_path, socketPath.toLocal8Bit().constData(), sizeof(addr.sun_path));
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
            qFatal("flood cannot connect");
        m_thread = std::thread([this, block] {
            while (!m_stop) {
                if (::send(m_fd, block.constData(), size_t(block.size()), MSG_NOSIGNAL) != block.size())
                    return;
                m_frames += 1000;
            }
        });
    }
    ~Flood()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    long long frames() const { return m_frames; }

private:
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_frames{0};
    std::thread m_thread;
};

// Median round trip of count requests, in microseconds.
double quietRoundTrips(const BenchService &service, int count)
{
    QLocalSocket socket;
    socket.connectToServer(service.socketName());
    if (!socket.waitForConnected(10000))
        qFatal("quiet client cannot connect");
    QByteArray pending;
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer timer;
        timer.start();
        socket.write(linkFrame(100, QStringLiteral("quiet"), QString()));
        socket.flush();
        int frames = 0;
        while (frames == 0) {
            if (!socket.waitForReadyRead(60000))
                qFatal("no answer to the quiet client within a minute");
            frames = takeFrames(socket, pending);
        }
        times.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
    return medianOf(times);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? QByteArray(argv[1]).toInt() : 7;
    const int count = argc > 2 ? QByteArray(argv[2]).toInt() : 200;
    const quint32 type = argc > 3 ? QByteArray(argv[3]).toUInt() : 107;

    // The service shows the reminder card for each 103, as on a desktop: it gets a display.
    BenchDisplay xvfb;
    if (!xvfb.start()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    BenchService service;
    service.useDisplay(xvfb.display());
    if (!service.start()) {
        std::fprintf(stderr, "zv_service did not start\n");
        return 1;
    }
    QByteArray block;
    for (int i = 0; i < 1000; ++i)
        block += type == 103 ? linkFrame(103, QString(), QStringLiteral("src"), QStringLiteral("nick")) : linkFrame(107, false);

    std::printf("quiet client's 100 -> 101 round trip [microseconds, median of %d], flood of %u; log in %s\n", count,
                type, qPrintable(service.logPath()));
    std::printf("%6s %12s %14s %8s %16s\n", "round", "alone", "beside flood", "ratio", "flood frames");
    quietRoundTrips(service, count); // warm-up
    service.waitUntilIdle();
    std::vector<double> ratios;
    for (int round = 1; round <= rounds; ++round) {
        const double alone = quietRoundTrips(service, count);
        double beside = 0;
        long long floodFrames = 0;
        {
            Flood flood(service.socketName(), block);
            QThread::msleep(200); // the flood is under way before the quiet client starts
            beside = quietRoundTrips(service, count);
            floodFrames = flood.frames();
        }
        ratios.push_back(beside / alone);
        std::printf("%6d %12.1f %14.1f %8.2f %16lld\n", round, alone, beside, ratios.back(), floodFrames);
        std::fflush(stdout);
        // The flood's backlog drains before the next quiet round.
        service.waitUntilIdle();
    }
    printRatios("round trip beside flood / alone", ratios);
    std::printf("peak resident memory: %ld KiB\n", service.peakRssKiB());
    return 0;
}
