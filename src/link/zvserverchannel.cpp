#include "zvserverchannel.h"

#include <QLocalSocket>

#include <easylogging++.h>

ZvServerChannel::ZvServerChannel(QObject *parent)
    : QObject(parent)
    , m_blockSize(0)
{
    m_payloadDevice.setBuffer(&m_payload);
    m_payloadDevice.open(QIODevice::ReadOnly);
    m_payloadStream.setDevice(&m_payloadDevice);
    m_payloadStream.setVersion(StreamVersion);
}

ZvServerChannel::~ZvServerChannel()
{
    // The listening server parents the socket; the channel only schedules its release.
    if (m_socket) {
        m_socket->deleteLater();
        m_socket = nullptr;
    }
}

void ZvServerChannel::setSocket(QLocalSocket *socket)
{
    m_socket = socket;
    m_stream.setDevice(socket);
    m_stream.setVersion(StreamVersion);
    connect(socket, SIGNAL(readyRead()), this, SLOT(onSocketReadyRead()));
    connect(socket, SIGNAL(disconnected()), this, SLOT(onSocketDisconnected()));
}

void ZvServerChannel::send(const QByteArray &frame)
{
    if (!m_socket)
        return;
    m_socket->write(frame);
    m_socket->flush();
}

void ZvServerChannel::onSocketReadyRead()
{
    // A handler or a dropped connection may destroy this channel while frames are dispatched.
    const QPointer<ZvServerChannel> alive(this);
    // The socket's count is asked for again only when the one kept in step with the reads runs
    // short; asking on every frame costs more than the rest of the reader.
    qint64 available = 0;
    const auto hasBytes = [&](qint64 needed) {
        if (available < needed)
            available = m_socket->bytesAvailable();
        return available >= needed;
    };
    while (m_socket) {
        if (m_blockSize == 0) {
            if (!hasBytes(4))
                return;
            m_stream >> m_blockSize;
            available -= 4;
            if (m_blockSize == 0)
                continue;
            if (m_blockSize > MaxFrameLength) {
                LOG(INFO) << "link frame length " << m_blockSize << " exceeds " << MaxFrameLength
                          << ", closing the connection";
                m_socket->abort(); // emits disconnected(), which destroys this channel
                return;
            }
        }
        if (!hasBytes(m_blockSize))
            return;

        m_payload.resize(int(m_blockSize));
        m_socket->read(m_payload.data(), m_blockSize);
        available -= m_blockSize;
        m_blockSize = 0;
        m_payloadDevice.seek(0);
        m_payloadStream.resetStatus();
        onMessageReceived(m_payloadStream);
        if (!alive)
            return;
    }
}

void ZvServerChannel::onSocketDisconnected()
{
    delete this;
}
