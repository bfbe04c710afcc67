#pragma once

#include "linkframes.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The baseline of the link benchmarks: what a bare QLocalSocket server in place of the service
// would do. It listens on the same socket name "zv_service", decodes each frame with one
// QDataStream per connection and read transactions, and answers a 100 at once with the 101 the
// service gives for an empty stream URL; it logs nothing.
class BarePeer final : public QObject
{
public:
    bool listen()
    {
        QLocalServer::removeServer(QStringLiteral("zv_service"));
        if (!m_server.listen(QStringLiteral("zv_service")))
            return false;
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *socket = m_server.nextPendingConnection()) {
                auto *in = new QDataStream(socket);
                in->setVersion(17);
                connect(socket, &QLocalSocket::readyRead, this, [socket, in] { read(socket, *in); });
                connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QObject::destroyed, this, [in] { delete in; });
            }
        });
        return true;
    }

private:
    static void read(QLocalSocket *socket, QDataStream &in)
    {
        for (;;) {
            in.startTransaction();
            quint32 length = 0;
            quint32 type = 0;
            in >> length >> type;
            QString roomId;
            if (type == 100) {
                QString url;
                in >> roomId >> url;
            } else if (type == 103) {
                QString roomSrc, nickName;
                in >> roomId >> roomSrc >> nickName;
            } else if (type == 107) {
                bool on = false;
                in >> on;
            } else {
                in.skipRawData(int(length) - 4);
            }
            if (!in.commitTransaction())
                return;
            if (type == 100)
                socket->write(linkFrame(101, qint32(-100), roomId, QString()));
        }
    }

    QLocalServer m_server;
};

// A benchmark whose first argument is "--bare-peer" runs as the baseline (started through
// BenchService with QCoreApplication::applicationFilePath()) and never returns from here.
inline void runBarePeerIfAsked(int argc, char *argv[])
{
    if (argc < 2 || std::strcmp(argv[1], "--bare-peer") != 0)
        return;
    QCoreApplication app(argc, argv);
    BarePeer peer;
    if (!peer.listen()) {
        std::fprintf(stderr, "bare peer cannot listen\n");
        std::exit(1);
    }
    std::exit(app.exec());
}
