/*
 * A timer drives requestServer, which sends a GET and counts it as out until its reply object is
 * destroyed. handleResponse reads the room from the body and emits onlineTipsInfo, which the
 * constructor wires to the host's signal of the same name. s_instance names the current poller:
 * getInstance creates it lazily, updateToken swaps in a new one, and the destructor clears it only
 * while it still points here.
 */
#include "onlinetipsrequest.h"

#include "apimanager.h"
#include "zvserverprocesshost.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QTimer>

#include <easylogging++.h>

// Log lines give the token's length, never its text.

OnlineTipsRequest *OnlineTipsRequest::s_instance = nullptr;

OnlineTipsRequest *OnlineTipsRequest::getInstance(ZvServerProcessHost *host, const QString &token)
{
    // The first call's host and token decide the instance; it is made without a parent, so no
    // QObject parent deletes it.
    if (!s_instance)
        s_instance = new OnlineTipsRequest(host, token, nullptr);
    return s_instance;
}

// Null until the two-argument overload has run.
OnlineTipsRequest *OnlineTipsRequest::getInstance()
{
    if (s_instance)
        LOG(INFO) << " getInstance token= " << s_instance->m_token.size();
    return s_instance;
}

OnlineTipsRequest::OnlineTipsRequest(ZvServerProcessHost *host, const QString &token, QObject *parent)
    : HttpRequest(parent)
    , m_timer(nullptr)
    , m_token(token)
    , m_host(host)
    , m_requestsOut(0)
    , m_replaced(false)
{
    m_timer = new QTimer(this);
    connect(m_timer, SIGNAL(timeout()), this, SLOT(requestServer()));
    connect(this, SIGNAL(onlineTipsInfo(const QString &, const QString &, const QString &)),
            host, SIGNAL(onlineTipsInfo(const QString &, const QString &, const QString &)));
    addParam(QStringLiteral("token"), token);
    LOG(INFO) << " token= " << m_token.size();
}

OnlineTipsRequest::~OnlineTipsRequest()
{
    if (s_instance == this)
        s_instance = nullptr;
}

void OnlineTipsRequest::startRequest(int interval)
{
    LOG(INFO) << "--------------requestServer befor-------------m_token " << m_token.size();
    if (m_token.isEmpty())
        return;
    LOG(INFO) << "--------------requestServer befor------------- != m_token " << m_token.size();
    // A running poll is restarted, so the next request comes a full interval after this call, e.g.
    // 300000 ms with PollInterval.
    m_timer->stop();
    m_timer->start(interval);
}

void OnlineTipsRequest::stopRequest()
{
    m_timer->stop();
}

void OnlineTipsRequest::updateToken(const QString &token)
{
    m_token = token;
    LOG(INFO) << "--------------updateToken -------------m_token " << token.size();
    // The new instance has no last room, so it may announce again the room this one announced
    // last.
    s_instance = new OnlineTipsRequest(m_host, token, nullptr);
    // Kept for good, every update would leave a poller behind. This one sends nothing more; a
    // request it still has on its way announces its room before it goes.
    m_timer->stop();
    m_replaced = true;
    if (m_requestsOut == 0)
        deleteLater();
}

void OnlineTipsRequest::requestServer()
{
    LOG(INFO) << "--------------requestServer-------------m_token " << m_token.size();
    // The reply is released once handled, whatever its outcome: its end is the request's.
    QNetworkReply *reply = get();
    // requestEnded takes each count back when its reply is destroyed.
    ++m_requestsOut;
    connect(reply, SIGNAL(destroyed()), this, SLOT(requestEnded()));
}

void OnlineTipsRequest::requestEnded()
{
    // Once replaced, the last reply to end frees this object; a current instance only keeps the
    // count.
    --m_requestsOut;
    if (m_replaced && m_requestsOut == 0)
        deleteLater();
}

QString OnlineTipsRequest::host()
{
    return ApiManager::instance()->getHost(ApiManager::Api);
}

QString OnlineTipsRequest::path()
{
    return ApiManager::instance()->getPath(ApiManager::Api);
}

void OnlineTipsRequest::handleData(const QJsonValue &data)
{
    Q_UNUSED(data)
}

void OnlineTipsRequest::handleResponse(QByteArray &body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return;

    // Only "data" decides; a non-zero "error" does not stop an announcement.
    const QJsonObject data = document.object().value(QLatin1String("data")).toObject();
    // A missing or non-numeric room_id becomes "0", which is still announced when nickname and
    // avatar are both present.
    const QString roomId = QString::number(data.value(QLatin1String("room_id")).toInt(0));
    const QString nickName = data.value(QLatin1String("nickname")).toString();
    const QString avatar = data.value(QLatin1String("avatar")).toString();
    LOG(INFO) << "--------------handleResponse------------- " << QString::fromUtf8(body) << roomId << nickName << avatar;

    // Replies for the same room announce it once; a different room in between lets it be announced
    // again.
    if (roomId != m_lastRoomId && !nickName.isEmpty() && !avatar.isEmpty()) {
        LOG(INFO) << "--------------handleResponse in------------- " << roomId << nickName << avatar;
        // Remembered first: the announcement runs the clients' and the window's code.
        m_lastRoomId = roomId;
        // The avatar goes out second, as roomSrc, and the nickname last.
        emit onlineTipsInfo(roomId, avatar, nickName);
    }
}
