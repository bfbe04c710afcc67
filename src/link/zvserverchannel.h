#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QObject>
#include <QPointer>

class QLocalSocket;

// The quint32 that opens every link message.
enum LinkMessageType : quint32 {
    MsgOpenP2pStream = 100,      // client: QString roomId, QString url
    MsgP2pStreamResult = 101,    // service: qint32 code, QString roomId, QString stream
    MsgCloseP2pStream = 102,     // client: QString roomId
    MsgClientStatus = 103,       // client: QString roomId, QString roomSrc, QString nickName
    MsgOnlineTipsInfo = 104,     // service: QString roomId, QString roomSrc, QString nickName
    MsgUpdateUserToken = 105,    // client: QString token
    MsgOpenClientRoom = 106,     // service: QString roomId
    MsgBroadcastAttention = 107, // client: bool isBroadcastAttention
};

// One desktop-client connection. A frame is a big-endian quint32 payload length (not counting
// itself) followed by the payload: the message type and its fields, in data-stream version 17.
class ZvServerChannel : public QObject
{
    Q_OBJECT
public:
    static constexpr int StreamVersion = 17;
    // Far above any real message; a peer announcing more is dropped instead of buffered.
    static constexpr quint32 MaxFrameLength = 1024 * 1024;
    // What one connection may make the service hold: bytes read ahead of the reader, and answers
    // the client has not taken yet. A client past the second bound is dropped.
    static constexpr qint64 MaxReadAhead = 2 * (MaxFrameLength + 4);
    static constexpr qint64 MaxUnsentBytes = 4 * 1024 * 1024;
    // What one connection gets handled before the other connections are served again: so many
    // frames, or fewer when they take longer than the time slice.
    static constexpr int MaxFramesPerTurn = 128;
    static constexpr qint64 TurnSliceNs = 250 * 1000;

    explicit ZvServerChannel(QObject *parent = nullptr);
    ~ZvServerChannel() override;

    void setSocket(QLocalSocket *socket);
    void send(const QByteArray &frame);

    // A whole frame: the length, the type, then the fields in the order given.
    template <typename... Fields>
    static QByteArray buildFrame(LinkMessageType type, const Fields &...fields);

protected:
    // One complete frame; the stream holds exactly its payload, starting with the type.
    virtual void onMessageReceived(QDataStream &stream) = 0;

private slots:
    void onSocketReadyRead();
    void onSocketDisconnected();

private:
    void scheduleRead();
    void readFrames();
    void readSomeFrames();

    QPointer<QLocalSocket> m_socket;
    QDataStream m_stream;
    quint32 m_blockSize;
    // Bytes of a frame that came in pieces are taken off the socket as they come, so that the
    // socket's bounded buffer empties and reading from the peer goes on.
    char m_lengthBytes[4];
    int m_lengthFill = 0;
    int m_payloadFill = 0;
    // The payload being dispatched, and the stream over it handed to onMessageReceived; kept
    // across frames so that a frame costs no allocation once the buffer is large enough.
    QByteArray m_payload;
    QBuffer m_payloadDevice;
    QDataStream m_payloadStream;
    // Set once the peer is gone: nothing more is sent; what it sent before is still handled, then
    // the channel is released from the event loop.
    bool m_closed = false;
    // Set when the service drops the connection itself: nothing more is read either.
    bool m_dropped = false;
    // A turn of the event loop is owed the frames left over from this one.
    bool m_readScheduled = false;
};

template <typename... Fields>
QByteArray ZvServerChannel::buildFrame(LinkMessageType type, const Fields &...fields)
{
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out.setVersion(StreamVersion);
    out << quint32(0) << quint32(type);
    ((out << fields), ...);
    out.device()->seek(0);
    out << quint32(frame.size() - 4);
    return frame;
}
