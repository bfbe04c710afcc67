#include "desktopclient.h"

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
        m_socket.connectToServer(QStringLiteral("zv_service"));
        if (m_socket.waitForConnected(1000))
            return true;
        m_socket.abort();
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
    send(OpenP2pStream, {roomId, url});
}

void DesktopClient::closeP2pStream(const QString &roomId)
{
    send(CloseP2pStream, {roomId});
}

void DesktopClient::clientStatus(const QString &roomId, const QString &roomSrc, const QString &nickName)
{
    send(ClientStatus, {roomId, roomSrc, nickName});
}

void DesktopClient::updateUserToken(const QString &token)
{
    send(UpdateUserToken, {token});
}

void DesktopClient::broadcastAttention(bool on)
{
    send(BroadcastAttention, {on});
}

void DesktopClient::send(quint32 type, const QVariantList &fields)
{
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setVersion(17);
    out << type;
    for (const QVariant &field : fields) {
        if (field.type() == QVariant::Bool)
            out << field.toBool();
        else
            out << field.toString();
    }
    QByteArray frame(4, '\0');
    qToBigEndian<quint32>(quint32(payload.size()), frame.data());
    sendRaw(frame + payload);
}

void DesktopClient::sendRaw(const QByteArray &bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
}

void DesktopClient::readFrames()
{
    m_buffer += m_socket.readAll();
    while (m_buffer.size() >= 4) {
        const quint32 length = qFromBigEndian<quint32>(m_buffer.constData());
        if (quint32(m_buffer.size() - 4) < length)
            return;
        m_frames << m_buffer.left(4 + int(length));
        QDataStream in(m_buffer.mid(4, int(length)));
        in.setVersion(17);
        m_buffer.remove(0, 4 + int(length));

        Message message;
        in >> message.type;
        const auto readString = [&] {
            QString s;
            in >> s;
            message.fields << s;
        };
        switch (message.type) {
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
        message.malformed = in.status() != QDataStream::Ok || !in.atEnd();
        m_messages << message;
        emit messageReceived(message.type);
    }
}

bool DesktopClient::waitForMessage(quint32 type, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        for (const Message &m : qAsConst(m_messages)) {
            if (m.type == type)
                return true;
        }
        if (deadline.hasExpired())
            return false;
        QSignalSpy spy(this, &DesktopClient::messageReceived);
        spy.wait(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}

bool DesktopClient::waitForMessages(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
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
    return Message();
}
