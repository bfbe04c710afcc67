#include "point.h"

#include "apimanager.h"
#include "deviceinfo.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonParseError>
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
    // A server that never answers must not keep points piling up.
    request.setTransferTimeout(TransferTimeoutMs);
    m_manager->post(request, encodeBody(text));
}

QByteArray Point::encodeBody(const QByteArray &text)
{
    // The Base64 text goes into the form as it is, "+", "/" and "=" unescaped: the endpoint expects it so.
    return QByteArrayLiteral("multi=") + text.toBase64() + QByteArrayLiteral("&v=1.0");
}

void Point::handleResponse(QNetworkReply *reply)
{
    reply->deleteLater();
    QByteArray body = reply->readAll();

    if (reply->error() != QNetworkReply::NoError) {
        emit networkReplyError(reply->error());
        return;
    }

    // JSONP: callback(envelope); keep what lies between the first "(" and the last ")".
    if (body.size() >= 2 && body.at(body.size() - 2) == ')') {
        const int open = body.indexOf('(');
        const int close = body.lastIndexOf(')');
        body = body.mid(open + 1, qMax(0, close - open - 1));
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        emit parseJsonFailed();
        return;
    }
    if (!document.isObject()) {
        emit unexpectedJsonReceived();
        return;
    }
    const QJsonObject envelope = document.object();
    if (!envelope.contains(QLatin1String("error"))) {
        emit unexpectedJsonReceived();
        return;
    }
    const int code = envelope.value(QLatin1String("error")).toInt(-100);
    if (code == -100) {
        emit unexpectedJsonReceived();
        return;
    }
    if (code != 0) {
        const QJsonValue data = envelope.value(QLatin1String("data"));
        emit serverErrorReceived(code, data.isString() ? data.toString() : QString());
        return;
    }
    emit serverErrorReceived(0, QString());
    if (!envelope.contains(QLatin1String("data")))
        emit unexpectedJsonReceived();
}

void Point::onSslErrors(QNetworkReply *reply, QList<QSslError> errors)
{
    // Never ignored: the handshake fails and the reply ends in networkReplyError.
    Q_UNUSED(reply)
    Q_UNUSED(errors)
}
