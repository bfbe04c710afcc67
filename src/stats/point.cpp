#include "point.h"

#include "apimanager.h"
#include "deviceinfo.h"
#include "replyenvelope.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

Point::Point(const QString &action, const QString &pageCode, int i, int rid, QObject *parent)
    : QObject(parent)
    , m_action(action)
    , m_pageCode(pageCode)
    , m_i(i)
    , m_rid(rid)
    , m_manager(new QNetworkAccessManager(this))
{
    connect(m_manager, SIGNAL(finished(QNetworkReply *)), this, SLOT(handleResponse(QNetworkReply *)));
    connect(m_manager, SIGNAL(sslErrors(QNetworkReply *, const QList<QSslError> &)),
            this, SLOT(onSslErrors(QNetworkReply *, const QList<QSslError> &)));
}

Point::~Point() = default;

void Point::post(const QJsonObject &event)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QJsonObject record;
    record.insert(QStringLiteral("i"), m_i);
    record.insert(QStringLiteral("d"), deviceId());
    record.insert(QStringLiteral("rid"), m_rid);
    record.insert(QStringLiteral("ct"), QStringLiteral("win_exe"));
    record.insert(QStringLiteral("pro"), QStringLiteral("host_site"));
    record.insert(QStringLiteral("av"), appVersion());
    record.insert(QStringLiteral("pc"), m_pageCode);
    record.insert(QStringLiteral("rpc"), m_pageCode);
    record.insert(QStringLiteral("pt"), now);
    record.insert(QStringLiteral("oct"), now);
    record.insert(QStringLiteral("dur"), 0);
    record.insert(QStringLiteral("ac"), m_action);
    record.insert(QStringLiteral("e"), event);
    const QByteArray text = QJsonDocument(record).toJson(QJsonDocument::Compact);

    QNetworkRequest request(QUrl(ApiManager::instance()->getUrl(ApiManager::Statistics), QUrl::TolerantMode));
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    // As for the signed requests: Qt must not inflate a body before the reply guard counts it.
    request.setRawHeader("Accept-Encoding", "identity");
    // A server that never answers, or answers without end, must not keep points piling up.
    ReplyGuard::watch(m_manager->post(request, encodeBody(text)), m_limits);
}

void Point::setReplyLimits(const ReplyLimits &limits)
{
    m_limits = limits;
}

QByteArray Point::encodeBody(const QByteArray &text)
{
    // The Base64 text goes into the form as it is, "+", "/" and "=" unescaped: the endpoint expects it so.
    return QByteArrayLiteral("multi=") + text.toBase64() + QByteArrayLiteral("&v=1.0");
}

void Point::handleResponse(QNetworkReply *reply)
{
    reply->deleteLater();
    QByteArray body = ReplyGuard::body(reply);

    if (reply->error() != QNetworkReply::NoError) {
        emit networkReplyError(reply->error());
        return;
    }

    ReplyEnvelope::unwrapJsonp(body);
    ReplyEnvelope::read(body).emitFrom(this);
}

void Point::onSslErrors(QNetworkReply *reply, QList<QSslError> errors)
{
    // Never ignored: the handshake fails and the reply ends in networkReplyError.
    Q_UNUSED(reply)
    Q_UNUSED(errors)
}
