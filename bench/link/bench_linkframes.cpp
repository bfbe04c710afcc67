// Frames per second that the service reads and dispatches from one client, against a bare sink
// that decodes the same frames with one QDataStream on its socket and read transactions.
//
//   bench_linkframes [frames per run, default 200000] [runs, default 5] [only this type: 999, 107 or 103]

#include "benchsupport.h"
#include "onlinetipsrequest.h"
#include "zvserverchannel.h"
#include "zvserverprocesshost.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocalServer>

#include <cstdio>

INITIALIZE_EASYLOGGINGPP

namespace {

struct Stream
{
    const char *name;
    QByteArray frame;
    bool countsShowWindow; // 103: every frame shows the card; others end with one 103
};

const QByteArray EndMarker = ZvServerChannel::buildFrame(MsgClientStatus, QStringLiteral("end"), QString(), QString());

// The sink a bare client of QLocalSocket would write: one stream, one transaction per frame.
class BareSink : public QObject
{
public:
    BareSink()
    {
        m_server.listen(QStringLiteral("bench_link_sink"));
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            m_socket = m_server.nextPendingConnection();
            m_in.setDevice(m_socket);
            m_in.setVersion(ZvServerChannel::StreamVersion);
            connect(m_socket, &QLocalSocket::readyRead, this, [this] { read(); });
        });
    }

    int frames = 0;
    int ends = 0;

private:
    void read()
    {
        for (;;) {
            m_in.startTransaction();
            quint32 length = 0;
            quint32 type = 0;
            m_in >> length >> type;
            if (type == MsgClientStatus) {
                QString roomId, roomSrc, nickName;
                m_in >> roomId >> roomSrc >> nickName;
                if (roomId == QLatin1String("end"))
                    ++ends;
            } else if (type == MsgBroadcastAttention) {
                bool on = false;
                m_in >> on;
            } else {
                m_in.skipRawData(int(length) - 4);
            }
            if (!m_in.commitTransaction())
                return;
            ++frames;
        }
    }

    QLocalServer m_server;
    QLocalSocket *m_socket = nullptr;
    QDataStream m_in;
};

double runOnce(const QString &name, const QByteArray &bytes, const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    ClientThread client(name, [&](QLocalSocket &socket) {
        writeAll(socket, bytes);
        while (!done() && socket.state() == QLocalSocket::ConnectedState)
            socket.waitForDisconnected(50);
    });
    client.start();
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    client.wait();
    QCoreApplication::processEvents();
    return seconds;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    quietLogging();
    const int frames = argc > 1 ? QByteArray(argv[1]).toInt() : 200000;
    const int runs = argc > 2 ? QByteArray(argv[2]).toInt() : 5;
    const QByteArray only = argc > 3 ? QByteArray(argv[3]) : QByteArray();

    ZvServerProcessHost host;
    if (!host.start())
        qFatal("cannot listen on zv_service");
    OnlineTipsRequest::getInstance(&host, QString());
    int shown = 0;
    QObject::connect(&host, &ZvServerProcessHost::showWindow, [&] { ++shown; });
    BareSink sink;

    const std::vector<Stream> streams = {
        {"999 (passed over)",
         ZvServerChannel::buildFrame(LinkMessageType(999), QStringLiteral("1234567"), QStringLiteral("http://origin.example/live/1234567.flv")),
         false},
        {"107 (reminder switch)", ZvServerChannel::buildFrame(MsgBroadcastAttention, true), false},
        {"103 (client status)",
         ZvServerChannel::buildFrame(MsgClientStatus, QStringLiteral("1234567"), QStringLiteral("http://img.example/avatar/1234567.png"),
                                     QStringLiteral("streamer")),
         true},
    };

    std::printf("%d frames per run, median of %d runs\n", frames, runs);
    std::printf("%-24s %16s %16s %8s\n", "stream", "service [fps]", "bare sink [fps]", "ratio");
    for (const Stream &stream : streams) {
        if (!only.isEmpty() && !QByteArray(stream.name).startsWith(only))
            continue;
        QByteArray bytes = stream.frame.repeated(frames);
        if (!stream.countsShowWindow)
            bytes += EndMarker;
        std::vector<double> service, bare;
        for (int run = 0; run < runs; ++run) {
            const int shownBefore = shown;
            const int target = stream.countsShowWindow ? frames : 1;
            service.push_back(frames / runOnce(QStringLiteral("zv_service"), bytes, [&] { return shown - shownBefore >= target; }));

            const int framesBefore = sink.frames;
            const int expected = frames + (stream.countsShowWindow ? 0 : 1);
            bare.push_back(frames / runOnce(QStringLiteral("bench_link_sink"), bytes, [&] { return sink.frames - framesBefore >= expected; }));
        }
        const double s = median(service);
        const double b = median(bare);
        std::printf("%-24s %16.0f %16.0f %8.2f\n", stream.name, s, b, s / b);
    }
    return 0;
}
