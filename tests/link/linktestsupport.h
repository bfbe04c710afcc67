#pragma once

#include "zvserverchannel.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocalSocket>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QVector>
#include <QtEndian>

#include <memory>

// Runs the event loop until pred() holds or timeoutMs has passed; returns whether it holds. Wakes
// on every event, so a condition met by a socket delivery is seen at once.
template <typename Pred>
bool waitFor(Pred pred, int timeoutMs = 20000)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer tick;
    tick.start(20);
    while (!pred()) {
        if (elapsed.hasExpired(timeoutMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A desktop client on a real local socket: sends frames and decodes the service's messages 101,
// 104 and 106 as they arrive ("101|-100|room|stream").
class LinkClient
{
public:
    LinkClient()
    {
        QObject::connect(&socket, &QLocalSocket::readyRead, [this] { read(); });
    }

    bool open(const QString &name = QStringLiteral("zv_service"))
    {
        socket.connectToServer(name);
        return socket.waitForConnected(10000);
    }

    void send(const QByteArray &frames)
    {
        socket.write(frames);
        socket.flush();
    }

    bool waitForMessages(int count, int timeoutMs = 20000)
    {
        return waitFor([&] { return messages.size() >= count; }, timeoutMs);
    }

    QLocalSocket socket;
    QStringList messages;
    QVector<QByteArray> frames;

private:
    void read()
    {
        m_buffer += socket.readAll();
        while (m_buffer.size() >= 4) {
            const quint32 length = qFromBigEndian<quint32>(m_buffer.constData());
            if (quint32(m_buffer.size()) - 4 < length)
                return;
            const QByteArray frame = m_buffer.left(int(length) + 4);
            m_buffer.remove(0, frame.size());
            frames << frame;
            messages << decode(frame.mid(4));
        }
    }

    static QString decode(const QByteArray &payload)
    {
        QDataStream in(payload);
        in.setVersion(ZvServerChannel::StreamVersion);
        quint32 type = 0;
        in >> type;
        QStringList fields{QString::number(type)};
        int strings = 0;
        if (type == MsgP2pStreamResult) {
            qint32 code = 0;
            in >> code;
            fields << QString::number(code);
            strings = 2;
        } else if (type == MsgOnlineTipsInfo) {
            strings = 3;
        } else if (type == MsgOpenClientRoom) {
            strings = 1;
        }
        for (int i = 0; i < strings; ++i) {
            QString s;
            in >> s;
            fields << s;
        }
        if (in.status() != QDataStream::Ok || !in.atEnd())
            fields << QStringLiteral("<malformed>");
        return fields.join(QLatin1Char('|'));
    }

    QByteArray m_buffer;
};

// A stream origin on 127.0.0.1 that accepts connections and never answers, so a playback stays
// pending until it is stopped; counts the connections that are open.
class HangingOrigin
{
public:
    HangingOrigin()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++accepted;
                ++open;
                QObject::connect(socket, &QTcpSocket::disconnected, [this, socket] {
                    --open;
                    socket->deleteLater();
                });
            }
        });
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/live/stream.flv").arg(m_server.serverPort()); }

    int accepted = 0;
    int open = 0;

private:
    QTcpServer m_server;
};

// A stream origin on 127.0.0.1 that answers every request with a short 200 body.
class AnsweringOrigin
{
public:
    AnsweringOrigin()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                auto request = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, [socket, request] {
                    *request += socket->readAll();
                    if (request->contains("\r\n\r\n"))
                        socket->write("HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nContent-Length: 3\r\n\r\nFLV");
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/live/stream.flv").arg(m_server.serverPort()); }

private:
    QTcpServer m_server;
};
