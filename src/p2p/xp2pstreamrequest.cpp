#include "xp2pstreamrequest.h"

#include "paths.h"

#include <cvbytep2p.h>
#include <deploysettings.h>
#include <system.h>

#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QUrl>

#include <easylogging++.h>

namespace {

// Objects alive right now. A callback from an SDK thread hands over to an object only while it is
// listed, and the destructor unlists it under the same lock.
QMutex &liveMutex()
{
    static QMutex mutex;
    return mutex;
}

QSet<const Xp2pStreamRequest *> &liveObjects()
{
    static QSet<const Xp2pStreamRequest *> objects;
    return objects;
}

// A stream URL may carry credentials in its user part or query: the log names the place only.
QString loggableUrl(const QString &url)
{
    return QUrl(url).toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

// A local URL that failed the loopback test, as the SDK gave it (case and all), up to its path:
// the path may be what keeps other local users off a stream.
QString withoutPath(const char *text)
{
    const QString raw = QString::fromLatin1(text);
    const int scheme = raw.indexOf(QLatin1String("://"));
    if (scheme < 0)
        return raw;
    const int path = raw.indexOf(QRegularExpression(QStringLiteral("[/?#]")), scheme + 3);
    return path < 0 ? raw : raw.left(path) + QStringLiteral("/...");
}

// The local URL's path is what keeps other local users off the stream: it is not logged.
QString loggableLocalUrl(const QString &url)
{
    return QUrl(url).toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        + QStringLiteral("/...");
}

static_assert(int(Xp2pLocalUrlEvent) == int(CVbyteP2P::EventLocalUrl)
                  && int(Xp2pOriginFailed) == int(CVbyteP2P::EventOriginFailed),
              "the client receives the SDK's failure events as result codes unchanged");

} // namespace

Xp2pStreamRequest::Xp2pStreamRequest()
    : m_instanceId(-1)
{
    QMutexLocker lock(&liveMutex());
    liveObjects().insert(this);
}

Xp2pStreamRequest::~Xp2pStreamRequest()
{
    QMutexLocker lock(&liveMutex());
    liveObjects().remove(this);
}

void Xp2pStreamRequest::xp2pSdkInit()
{
    CLOG(INFO, "xp2p") << " init xp2p sdk-- ";
    if (zvsys::wsaStartup(zvsys::makeWord(2, 2)) != 0) {
        CLOG(ERROR, "xp2p") << "WSAStartup failed";
        return;
    }
    const QByteArray folder =
        joinPath(QStandardPaths::writableLocation(QStandardPaths::TempLocation), QString()).toUtf8();
    const QString group = QStringLiteral("P2P");
    CVbyteP2P::LoadAndInit(folder.constData());
    CVbyteP2P::SetPackage(zvdeploy::value(group, QStringLiteral("PackageId")).toUtf8().constData());
    CVbyteP2P::SetVersion("v1.0.0");
    CVbyteP2P::SetAppId(zvdeploy::value(group, QStringLiteral("AppId")).toUtf8().constData());
    CVbyteP2P::SetAppKey(zvdeploy::value(group, QStringLiteral("AppKey")).toUtf8().constData());
    CVbyteP2P::SetSecretKey(zvdeploy::value(group, QStringLiteral("SecretKey")).toUtf8().constData());
    CVbyteP2P::DisableDebug();
}

void Xp2pStreamRequest::xp2pSdkClose()
{
    CVbyteP2P::Unload();
    CLOG(INFO, "xp2p") << "close xp2p sdk";
}

int Xp2pStreamRequest::instanceCount()
{
    return CVbyteP2P::GetInstanceCount();
}

void Xp2pStreamRequest::setMaxInstanceCount(int count)
{
    CVbyteP2P::SetMaxInstanceCount(count);
}

Xp2pStreamRequest *Xp2pStreamRequest::userData(int instanceId)
{
    if (instanceId <= 0)
        return nullptr;
    return static_cast<Xp2pStreamRequest *>(CVbyteP2P::GetUserData(instanceId));
}

int Xp2pStreamRequest::onSdkEvent(int code, const char *text, int instanceId)
{
    handOver(&Xp2pStreamRequest::eventCallback, code, text, instanceId);
    return 0;
}

int Xp2pStreamRequest::onSdkError(int code, const char *text, int instanceId)
{
    handOver(&Xp2pStreamRequest::errorCallback, code, text, instanceId);
    return 0;
}

void Xp2pStreamRequest::handOver(Handler handler, int code, const char *text, int instanceId)
{
    Xp2pStreamRequest *owner = userData(instanceId);
    if (!owner)
        return;
    const QByteArray copied(text ? text : "");
    QMutexLocker lock(&liveMutex());
    if (!liveObjects().contains(owner))
        return;
    // Posted while the object is listed; if it is deleted before the call runs, Qt drops the call.
    QMetaObject::invokeMethod(
        owner,
        [owner, handler, code, copied, instanceId] {
            // A call that was on its way when its playback was stopped must not touch the next one.
            if (owner->m_instanceId != instanceId)
                return;
            (owner->*handler)(code, copied.constData(), instanceId);
        },
        Qt::QueuedConnection);
}

void Xp2pStreamRequest::setRoomId(const QString &roomId)
{
    m_roomId = roomId;
}

QString Xp2pStreamRequest::roomId() const
{
    return m_roomId;
}

void Xp2pStreamRequest::xp2pPlay(const QString &url)
{
    m_url = url;
    const quint64 play = ++m_playSerial;
    m_instanceId = CVbyteP2P::CreateInstance(&Xp2pStreamRequest::onSdkEvent, &Xp2pStreamRequest::onSdkError, this);
    CLOG(INFO, "xp2p") << "xp2p start id" << m_instanceId;
    // Also for an id of 0 or below: which ids can play is the SDK's to decide, and it refuses these.
    CVbyteP2P::PlayURL(m_instanceId, url.toUtf8().constData());
    if (m_instanceId > 0)
        return;
    // No callback can reach this play: its failure is answered here, after the current event as
    // every result is.
    CLOG(ERROR, "xp2p") << "xp2p no instance for the play, answering " << Xp2pNoInstance;
    QMetaObject::invokeMethod(
        this,
        [this, play] {
            if (m_playSerial != play)
                return;
            const QString url = m_url;
            emit xp2pStreamCallBack(Xp2pNoInstance, url);
        },
        Qt::QueuedConnection);
}

void Xp2pStreamRequest::xp2pUnPlay()
{
    ++m_playSerial;
    if (m_instanceId <= 0)
        return;
    CLOG(INFO, "xp2p") << "xp2p end " << m_instanceId;
    CVbyteP2P::Unplay(m_instanceId);
    m_instanceId = -1;
}

int Xp2pStreamRequest::eventCallback(int code, const char *text, int instanceId)
{
    Q_UNUSED(instanceId)
    if (!text)
        text = "";
    // The signal's receiver may delete this object: after an emit only copies are used.
    if (code == CVbyteP2P::EventLocalUrl) {
        m_localUrl = QString::fromLatin1(text);
        if (m_localUrl.startsWith(QLatin1String("http://127.0.0.1"))) {
            const QString localUrl = m_localUrl;
            emit xp2pStreamCallBack(Xp2pSucceeded, localUrl);
            CLOG(INFO, "xp2p") << "xp2p event succeed " << loggableLocalUrl(localUrl);
        } else {
            xp2pUnPlay();
            const QString url = m_url;
            emit xp2pStreamCallBack(Xp2pLocalUrlEvent, url);
            CLOG(INFO, "xp2p") << "xp2p event failed " << code << withoutPath(text) << loggableUrl(url);
        }
    } else if (code == CVbyteP2P::EventOriginFailed) {
        xp2pUnPlay();
        m_localUrl = QString::fromLatin1(text);
        const QString url = m_url;
        emit xp2pStreamCallBack(Xp2pOriginFailed, url);
        CLOG(INFO, "xp2p") << "xp2p event failed " << code << text << loggableUrl(url);
    } else if (code == CVbyteP2P::EventRelayEnded) {
        // The SDK frees an instance whose relay has ended by itself: there is nothing to stop.
        CLOG(INFO, "xp2p") << "xp2p event ended " << m_instanceId;
        m_instanceId = -1;
        emit xp2pStreamEnded();
    }
    return 0;
}

int Xp2pStreamRequest::errorCallback(int code, const char *text, int instanceId)
{
    Q_UNUSED(instanceId)
    if (!text)
        text = "";
    const bool handled = (code >= CVbyteP2P::PlayUrlEmpty && code <= CVbyteP2P::PlayUrlMalformed)
        || (code >= CVbyteP2P::StreamBrokenFirst && code <= CVbyteP2P::StreamBrokenLast);
    if (!handled)
        return 0;
    xp2pUnPlay();
    const QString url = m_url;
    emit xp2pStreamCallBack(Xp2pPlayError, url);
    CLOG(ERROR, "xp2p") << "xp2p error failed" << code << text << loggableUrl(url);
    return 0;
}
