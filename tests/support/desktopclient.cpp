/*
 * Speaks the service's link protocol over the "zv_service" local socket. The send methods each
 * build one frame with linkFrame. readFrames runs on readyRead, decodes each payload into a
 * Message and appends it to m_messages and m_frames, then emits messageReceived. The wait methods
 * spin the event loop on that signal until m_messages satisfies them.
 */
#include "desktopclient.h"
#include "linkframes.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>
#include <QtEndian>

DesktopClient::DesktopClient(QObject *parent)
    : QObject(parent)
{
    connect(&m_socket, &QLocalSocket::readyRead, this, &DesktopClient::readFrames);
}

bool DesktopClient::connectToService(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // Each attempt waits up to 1 s. abort resets the socket after a failed attempt so that the
        // next connectToServer starts clean.
        m_socket.connectToServer(QStringLiteral("zv_service"));
        if (m_socket.waitForConnected(1000))
            return true;
        m_socket.abort();
        // qWait keeps the event loop running between attempts.
        QTest::qWait(50);
    }
    return false;
}

void DesktopClient::disconnectFromService()
{
    m_socket.disconnectFromServer();
}

void DesktopClient::openP2pStream(const QString &roomId, const QString &url)
{
    sendRaw(linkFrame(OpenP2pStream, roomId, url));
}

void DesktopClient::closeP2pStream(const QString &roomId)
{
    sendRaw(linkFrame(CloseP2pStream, roomId));
}

void DesktopClient::clientStatus(const QString &roomId, const QString &roomSrc, const QString &nickName)
{
    sendRaw(linkFrame(ClientStatus, roomId, roomSrc, nickName));
}

void DesktopClient::updateUserToken(const QString &token)
{
    sendRaw(linkFrame(UpdateUserToken, token));
}

void DesktopClient::broadcastAttention(bool on)
{
    sendRaw(linkFrame(BroadcastAttention, on));
}

void DesktopClient::sendRaw(const QByteArray &bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
}

void DesktopClient::readFrames()
{
    for (const QByteArray &payload : takeFramePayloads(m_socket, m_buffer)) {
        // The 4-byte big-endian length prefix is rebuilt from the payload size, so frames() holds
        // each frame with its prefix.
        QByteArray length(4, '\0');
        qToBigEndian<quint32>(quint32(payload.size()), length.data());
        m_frames << length + payload;
        QDataStream in(payload);
        // A fixed stream version keeps decoding independent of the Qt default.
        in.setVersion(17);

        Message message;
        in >> message.type;
        const auto readString = [&] {
            QString s;
            in >> s;
            message.fields << s;
        };
        // Only these three types have fields decoded. Any other type is kept with an empty field
        // list.
        switch (message.type) {
        // The layout is a qint32 code followed by two strings, as in "101|-100|room|stream".
        case P2pStreamResult: {
            qint32 code = 0;
            in >> code;
            message.fields << code;
            readString();
            readString();
            break;
        }
        case OnlineTipsInfo:
            readString();
            readString();
            readString();
            break;
        case OpenClientRoom:
            readString();
            break;
        default:
            break;
        }
        // A payload that ran short or left bytes unread is still recorded, only marked.
        message.malformed = in.status() != QDataStream::Ok || !in.atEnd();
        m_messages << message;
        emit messageReceived(message.type);
    }
}

bool DesktopClient::waitForMessage(quint32 type, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Messages that arrived before the call count too, and a match is not removed, so a second
        // wait for the same type returns at once.
        for (const Message &m : qAsConst(m_messages)) {
            if (m.type == type)
                return true;
        }
        if (deadline.hasExpired())
            return false;
        // The spy is made before waiting, and at least 1 ms is passed, because a wait of 0 would
        // not run the event loop. After each wake the list is checked again.
        QSignalSpy spy(this, &DesktopClient::messageReceived);
        spy.wait(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}

bool DesktopClient::waitForMessages(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // count is compared with all messages held, including ones that arrived before the call and
    // not yet taken.
    while (m_messages.size() < count) {
        if (deadline.hasExpired())
            return false;
        QSignalSpy spy(this, &DesktopClient::messageReceived);
        spy.wait(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    return true;
}

QStringList DesktopClient::messageTexts() const
{
    QStringList texts;
    for (const Message &message : m_messages) {
        QStringList parts{QString::number(message.type)};
        for (const QVariant &field : message.fields)
            parts << field.toString();
        if (message.malformed)
            parts << QStringLiteral("<malformed>");
        texts << parts.join(QLatin1Char('|'));
    }
    return texts;
}

DesktopClient::Message DesktopClient::takeMessage(quint32 type)
{
    for (int i = 0; i < m_messages.size(); ++i) {
        if (m_messages.at(i).type == type)
            return m_messages.takeAt(i);
    }
    // When no message of the type is held, the result is a default Message of type 0 with no
    // fields.
    return Message();
}
