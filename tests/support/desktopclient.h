#pragma once

#include <QByteArray>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QVariantList>

// The desktop client's side of the link to the service, in the frames of linkframes.h: written
// from the wire format alone, so that it checks the service rather than sharing its code.
class DesktopClient : public QObject
{
    Q_OBJECT
public:
    enum Type : quint32 {
        OpenP2pStream = 100,
        P2pStreamResult = 101,
        CloseP2pStream = 102,
        ClientStatus = 103,
        OnlineTipsInfo = 104,
        UpdateUserToken = 105,
        OpenClientRoom = 106,
        BroadcastAttention = 107,
    };

    struct Message
    {
        quint32 type = 0;
        QVariantList fields; // qint32 as int, strings as QString
        bool malformed = false; // short, or longer than its type's fields
    };

    explicit DesktopClient(QObject *parent = nullptr);

    // Connects to "zv_service", trying again until the service listens or the time is up.
    bool connectToService(int timeoutMs = 30000);
    void disconnectFromService();
    QLocalSocket &socket() { return m_socket; }

    void openP2pStream(const QString &roomId, const QString &url);
    void closeP2pStream(const QString &roomId);
    void clientStatus(const QString &roomId, const QString &roomSrc, const QString &nickName);
    void updateUserToken(const QString &token);
    void broadcastAttention(bool on);
    // Writes bytes as they are: frames built elsewhere, several at once, or a broken one.
    void sendRaw(const QByteArray &bytes);

    // Messages from the service in the order they arrived; takeMessage removes the first of a type.
    QList<Message> messages() const { return m_messages; }
    bool waitForMessage(quint32 type, int timeoutMs = 30000);
    bool waitForMessages(int count, int timeoutMs = 30000);
    Message takeMessage(quint32 type);
    // The messages as text, "101|-100|room|stream", with "|<malformed>" after a malformed one.
    QStringList messageTexts() const;
    // Every frame as received, length prefix included.
    QList<QByteArray> frames() const { return m_frames; }

signals:
    void messageReceived(quint32 type);

private:
    void readFrames();

    QLocalSocket m_socket;
    QByteArray m_buffer;
    QList<Message> m_messages;
    QList<QByteArray> m_frames;
};
