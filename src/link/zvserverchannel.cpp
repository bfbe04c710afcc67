#include "zvserverchannel.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QtEndian>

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
    socket->setReadBufferSize(MaxReadAhead);
    m_stream.setDevice(socket);
    m_stream.setVersion(StreamVersion);
    connect(socket, SIGNAL(readyRead()), this, SLOT(onSocketReadyRead()));
    connect(socket, SIGNAL(disconnected()), this, SLOT(onSocketDisconnected()));
}

void ZvServerChannel::send(const QByteArray &frame)
{
    if (!m_socket || m_closed)
        return;
    m_socket->write(frame);
    m_socket->flush(); // may find the peer gone and emit disconnected() from in here
    if (m_closed || !m_socket)
        return;
    const qint64 unsent = m_socket->bytesToWrite();
    if (unsent > MaxUnsentBytes) {
        LOG(INFO) << "link client does not read, " << unsent << " bytes of answers unsent exceed "
                  << MaxUnsentBytes << ", closing the connection";
        m_dropped = true;
        m_socket->abort();
    }
}

void ZvServerChannel::onSocketReadyRead()
{
    // Frames left over from an earlier turn come first; their turn is already booked.
    if (m_readScheduled)
        return;
    readFrames();
}

void ZvServerChannel::scheduleRead()
{
    m_readScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_readScheduled = false;
            readFrames();
        },
        Qt::QueuedConnection);
}

void ZvServerChannel::readFrames()
{
    // A handler may have the channel destroyed while frames are dispatched.
    const QPointer<ZvServerChannel> alive(this);
    readSomeFrames();
    // Once the peer is gone the channel goes as soon as nothing it sent is left to handle.
    if (alive && m_closed && !m_readScheduled)
        deleteLater();
}

void ZvServerChannel::readSomeFrames()
{
    const QPointer<ZvServerChannel> alive(this);
    // The socket's count is asked for again only when the one kept in step with the reads runs
    // short; asking on every frame costs more than the rest of the reader.
    qint64 available = 0;
    const auto hasBytes = [&](qint64 needed) {
        if (available < needed)
            available = m_socket->bytesAvailable();
        return available >= needed;
    };
    int frames = 0;
    QElapsedTimer slice;
    slice.start();
    while (m_socket && !m_dropped) {
        if (frames == MaxFramesPerTurn || (frames > 0 && slice.nsecsElapsed() > TurnSliceNs)) {
            // The other connections get their turn; the rest of this one's frames wait for the next.
            if (hasBytes(1) && !m_readScheduled)
                scheduleRead();
            return;
        }
        if (m_blockSize == 0) {
            if (m_lengthFill == 0 && hasBytes(4)) {
                m_stream >> m_blockSize;
                available -= 4;
            } else {
                const qint64 got = m_socket->read(m_lengthBytes + m_lengthFill, 4 - m_lengthFill);
                if (got > 0)
                    m_lengthFill += int(got);
                available = 0;
                if (m_lengthFill < 4)
                    return;
                m_lengthFill = 0;
                m_blockSize = qFromBigEndian<quint32>(m_lengthBytes);
            }
            if (m_blockSize == 0) {
                ++frames;
                continue;
            }
            if (m_blockSize > MaxFrameLength) {
                LOG(INFO) << "link frame length " << m_blockSize << " exceeds " << MaxFrameLength
                          << ", closing the connection";
                m_dropped = true;
                m_socket->abort(); // emits disconnected(), which closes this channel
                return;
            }
            m_payload.resize(int(m_blockSize));
            m_payloadFill = 0;
        }
        // What is there of the payload is taken now, even when it is not all there yet.
        const qint64 got = m_socket->read(m_payload.data() + m_payloadFill, m_blockSize - m_payloadFill);
        if (got > 0) {
            m_payloadFill += int(got);
            available -= got;
        }
        if (quint32(m_payloadFill) < m_blockSize) {
            available = 0;
            return;
        }

        m_blockSize = 0;
        ++frames;
        m_payloadDevice.seek(0);
        m_payloadStream.resetStatus();
        onMessageReceived(m_payloadStream);
        if (!alive)
            return;
    }
}

void ZvServerChannel::onSocketDisconnected()
{
    // The socket says so also from inside a write, made by code of this channel or of an object it
    // owns that is still running: the channel goes once control is back in the event loop.
    // Frames the client sent before it left are still handled, in turns of their own.
    if (m_closed)
        return;
    m_closed = true;
    if (!m_readScheduled)
        scheduleRead();
}
