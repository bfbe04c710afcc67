#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QIODevice>
#include <QList>
#include <QLocalSocket>
#include <QString>
#include <QtEndian>

// Frames of the link between the desktop client and the service, written from the wire format
// alone: a big-endian quint32 payload length, then the quint32 message type and the fields in
// data-stream version 17. DesktopClient writes and reads them; benchmarks and tests that need
// bytes on the wire (several frames in one write, a frame cut short) build them here.

// A frame as the desktop client writes it.
template <typename... Fields>
QByteArray linkFrame(quint32 type, const Fields &...fields)
{
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out.setVersion(17);
    out << quint32(0) << type;
    ((out << fields), ...);
    out.device()->seek(0);
    out << quint32(frame.size() - 4);
    return frame;
}

// Payloads (type and fields) of the whole frames at the front of pending, taken out of it; what is
// left of a frame stays for the next call.
inline QList<QByteArray> takeFramePayloads(QByteArray &pending)
{
    QList<QByteArray> payloads;
    int at = 0;
    while (pending.size() - at >= 4) {
        const quint32 length = qFromBigEndian<quint32>(pending.constData() + at);
        if (quint32(pending.size() - at) - 4 < length)
            break;
        payloads.append(pending.mid(at + 4, int(length)));
        at += int(length) + 4;
    }
    pending.remove(0, at);
    return payloads;
}

// The same for what has arrived on a client socket.
inline QList<QByteArray> takeFramePayloads(QLocalSocket &socket, QByteArray &pending)
{
    pending += socket.readAll();
    return takeFramePayloads(pending);
}

inline int takeFrames(QLocalSocket &socket, QByteArray &pending)
{
    return takeFramePayloads(socket, pending).size();
}

// A 101 answer's fields.
struct StreamResult
{
    quint32 type = 0;
    qint32 code = 0;
    QString roomId;
    QString stream;
};

inline StreamResult parseStreamResult(const QByteArray &payload)
{
    StreamResult result;
    QDataStream in(payload);
    in.setVersion(17);
    in >> result.type >> result.code >> result.roomId >> result.stream;
    return result;
}

// Blocks until the next whole frame has arrived on socket; its payload, or empty after timeoutMs.
inline QByteArray waitForFrame(QLocalSocket &socket, QByteArray &pending, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        pending += socket.readAll();
        if (pending.size() >= 4) {
            const quint32 length = qFromBigEndian<quint32>(pending.constData());
            if (quint32(pending.size()) - 4 >= length) {
                const QByteArray payload = pending.mid(4, int(length));
                pending.remove(0, int(length) + 4);
                return payload;
            }
        }
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            return QByteArray();
    }
}
