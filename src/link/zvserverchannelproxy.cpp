/*
 * Turns each complete frame from one desktop client into actions. Message 100 starts or restarts a
 * P2P playback kept per room, 102 stops and deletes it, 103 records the client status and may ask
 * for a window, and 105 and 107 drive the OnlineTipsRequest polling. The finished callback of a
 * playback answers with 101 and drops the playback if it failed. Tips and room openings relayed
 * from the server go out as 104 and 106. Every outgoing frame passes through send, which can find
 * the client gone; the destructor stops and deletes every playback still held.
 */
#include "zvserverchannelproxy.h"

#include "localconfig.h"
#include "onlinetipsrequest.h"
#include "xp2pstreamrequest.h"

#include <QDebug>

#include <easylogging++.h>

namespace {
constexpr int PollInterval = OnlineTipsRequest::PollInterval;
}

ZvServerChannelProxy::ZvServerChannelProxy(QObject *parent)
    : ZvServerChannel(parent)
    , m_clientStatusReceived(false)
    , m_tipRoomId(QStringLiteral(""))
    , m_tipRoomSrc(QStringLiteral(""))
    , m_tipNickName(QStringLiteral(""))
{
}

ZvServerChannelProxy::~ZvServerChannelProxy()
{
    // Each playback still held is stopped and deleted here, before the QObject base deletes the
    // remaining children.
    for (Xp2pStreamRequest *request : qAsConst(m_requests)) {
        request->xp2pUnPlay();
        delete request;
    }
}

void ZvServerChannelProxy::onMessageReceived(QDataStream &stream)
{
    quint32 type = 0;
    // Unknown types fall to default and are ignored. Fields missing from a short payload read as
    // empty strings or false.
    stream >> type;
    switch (type) {
    case MsgOpenP2pStream: {
        QString roomId;
        QString url;
        stream >> roomId >> url;
        qDebug() << "openP2pStream: roomId = " << roomId;
        openP2pStream(roomId, url);
        break;
    }
    case MsgCloseP2pStream: {
        QString roomId;
        stream >> roomId;
        qDebug() << "closeP2pStream: roomId = " << roomId;
        closeP2pStream(roomId);
        break;
    }
    case MsgClientStatus: {
        // Set even when roomId is empty; from then on timeOutSlot shows nothing.
        m_clientStatusReceived = true;
        QString roomId;
        QString roomSrc;
        QString nickName;
        stream >> roomId >> roomSrc >> nickName;
        LOG(INFO) << "has Received Client Status " << roomId << roomSrc << nickName;
        if (!roomId.isEmpty())
            emit showWindow(roomId, roomSrc, nickName);
        break;
    }
    case MsgUpdateUserToken: {
        QString token;
        stream >> token;
        updateUserToken(token);
        break;
    }
    case MsgBroadcastAttention: {
        bool isBroadcastAttention = false;
        stream >> isBroadcastAttention;
        setBroadcastAttention(isBroadcastAttention);
        break;
    }
    default:
        break;
    }
}

void ZvServerChannelProxy::updateUserToken(const QString &token)
{
    LOG(INFO) << " update user token ";
    if (!OnlineTipsRequest::getInstance())
        return;
    // An empty token stops polling and leaves the stored token as it is.
    if (token.isEmpty()) {
        OnlineTipsRequest::getInstance()->stopRequest();
        LOG(INFO) << "update user token stopRequest ";
        return;
    }
    // Polling stops before the token is replaced. setPath repoints the shared LocalConfig at the
    // client's config, and polling restarts only if userInfo/isBroadcastAttention there is true
    // (default false).
    OnlineTipsRequest::getInstance()->stopRequest();
    OnlineTipsRequest::getInstance()->updateToken(token);
    LocalConfig::instance()->setPath(LocalConfig::clientConfigPath());
    if (LocalConfig::instance()->readParamAsBool(QStringLiteral("userInfo"), QStringLiteral("isBroadcastAttention"), false))
        OnlineTipsRequest::getInstance()->startRequest(PollInterval);
    LOG(INFO) << "update user token startRequest ";
}

void ZvServerChannelProxy::setBroadcastAttention(bool isBroadcastAttention)
{
    LOG(INFO) << " isBroadcastAttention " << isBroadcastAttention;
    // true restarts polling at PollInterval; false, or a missing instance, only stops it.
    if (isBroadcastAttention && OnlineTipsRequest::getInstance()) {
        LOG(INFO) << "broadcastAttention startRequest ";
        OnlineTipsRequest::getInstance()->stopRequest();
        OnlineTipsRequest::getInstance()->startRequest(PollInterval);
        return;
    }
    LOG(INFO) << "broadcastAttention stopRequest ";
    if (OnlineTipsRequest::getInstance())
        OnlineTipsRequest::getInstance()->stopRequest();
}

void ZvServerChannelProxy::openP2pStream(const QString &roomId, const QString &url)
{
    // The room's existing playback is reused: stopped, then played with the new URL. Two 100s for
    // one room therefore leave one request in the map.
    Xp2pStreamRequest *request = m_requests.value(roomId);
    if (!request) {
        request = new Xp2pStreamRequest();
        request->setParent(this);
        request->setRoomId(roomId);
        connect(request, SIGNAL(xp2pStreamCallBack(int, const QString &)),
                this, SLOT(onP2pRequestFinished(int, const QString &)));
        connect(request, SIGNAL(xp2pStreamEnded()), this, SLOT(onP2pRequestEnded()));
        m_requests.insert(roomId, request);
    }
    request->xp2pUnPlay();
    request->xp2pPlay(url);
}

void ZvServerChannelProxy::closeP2pStream(const QString &roomId)
{
    // take removes the room before the delete. An unknown room does nothing.
    Xp2pStreamRequest *request = m_requests.take(roomId);
    if (!request)
        return;
    request->xp2pUnPlay();
    delete request;
}

void ZvServerChannelProxy::sendP2pResult(int code, const QString &roomId, const QString &stream)
{
    send(buildFrame(MsgP2pStreamResult, qint32(code), roomId, stream));
}

void ZvServerChannelProxy::onP2pRequestFinished(int code, const QString &stream)
{
    // sender() is null when this is called directly rather than through the signal, and then
    // nothing is sent.
    auto *request = qobject_cast<Xp2pStreamRequest *>(sender());
    if (!request)
        return;
    // Read before forgetPlayback. Any code other than Xp2pSucceeded drops the playback, but the
    // client gets the result either way.
    const QString roomId = request->roomId();
    if (code != Xp2pSucceeded)
        forgetPlayback(request);
    sendP2pResult(code, roomId, stream);
}

void ZvServerChannelProxy::onP2pRequestEnded()
{
    // An end is no failure: the client is not told.
    if (auto *request = qobject_cast<Xp2pStreamRequest *>(sender()))
        forgetPlayback(request);
}

// A playback that failed or ended has already stopped itself; keeping it would let one client
// pile up rooms, each with its stream URL, for as long as it stays connected. A later 100 for the
// room starts a new one, a 102 finds nothing left to stop.
void ZvServerChannelProxy::forgetPlayback(Xp2pStreamRequest *request)
{
    const QString roomId = request->roomId();
    // If a request signals again after it was forgotten, the map no longer holds it for the room,
    // so it is not removed or released twice.
    if (m_requests.value(roomId) != request)
        return;
    m_requests.remove(roomId);
    // deleteLater rather than delete, because this runs from inside the request's own signal.
    request->deleteLater();
}

void ZvServerChannelProxy::onlineTipsInfoSlot(const QString &roomId, const QString &roomSrc, const QString &nickName)
{
    LOG(INFO) << "----onlineTipsInfoSlot--------" << roomId << roomSrc << nickName;
    // Kept for timeOutSlot, which shows the window from these values when no client status has
    // arrived.
    m_tipRoomId = roomId;
    m_tipRoomSrc = roomSrc;
    m_tipNickName = nickName;
    // Last: a write can find the client gone and close this proxy.
    send(buildFrame(MsgOnlineTipsInfo, roomId, roomSrc, nickName));
}

void ZvServerChannelProxy::timeOutSlot()
{
    LOG(INFO) << " not connected ";
    // Once the client has sent 103, it shows its own window; without a nickname nothing is shown
    // either.
    if (m_clientStatusReceived)
        return;
    if (!m_tipNickName.isEmpty()) {
        LOG(INFO) << " not connected 1";
        emit showWindow(m_tipRoomId, m_tipRoomSrc, m_tipNickName);
    }
}

void ZvServerChannelProxy::openClientRoom(const QString &roomId)
{
    LOG(INFO) << "----openClientRoom--------" << roomId;
    send(buildFrame(MsgOpenClientRoom, roomId));
}
