/*
 * Builds, signs and sends the requests of each HttpRequest subclass. get and post sign the path
 * with the stored query and form maps, the cached aid and a seconds timestamp. buildRequest then
 * places aid, time and auth either in the query or in headers. Replies go to one shared network
 * manager and return through handleResponse, which unwraps JSONP, lets the subclass rewrite the
 * body, parses the envelope and hands its data to handleData. postSync uses its own manager and
 * event loop and returns the raw body instead.
 */
#include "httprequest.h"

#include "apimanager.h"
#include "deviceinfo.h"
#include "replyenvelope.h"

#include <signing.h>

#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>
#include <QUrlQuery>

HttpRequest::HttpRequest(QObject *parent)
    : QObject(parent)
    , m_authInQuery(false)
{
}

HttpRequest::~HttpRequest() = default;

void HttpRequest::addParam(const QString &key, const QString &value)
{
    // Repeated keys replace the earlier value; QMap keeps keys sorted, which fixes their order in
    // the query and the signature.
    m_queryParams.insert(key, value);
}

void HttpRequest::addBodyParam(const QString &key, const QString &value)
{
    m_formParams.insert(key, value);
}

void HttpRequest::setAuthInQuery(bool authInQuery)
{
    m_authInQuery = authInQuery;
}

void HttpRequest::setReplyLimits(const ReplyLimits &limits)
{
    m_limits = limits;
}

void HttpRequest::clearParams()
{
    m_queryParams.clear();
    m_formParams.clear();
}

QString HttpRequest::lastUrl() const
{
    return m_lastUrl;
}

qint64 HttpRequest::timestamp()
{
    // Whole seconds since the epoch; subclasses may override it.
    return QDateTime::currentMSecsSinceEpoch() / 1000;
}

void HttpRequest::handleResponse(QByteArray &body)
{
    Q_UNUSED(body)
}

void HttpRequest::encodeFormItem(QString &key, QString &value)
{
    // By default keys and values reach toForm unescaped.
    Q_UNUSED(key)
    Q_UNUSED(value)
}

QNetworkAccessManager *HttpRequest::networkManager()
{
    // Shared by every request of the process and never destroyed; it belongs to the main thread.
    static QNetworkAccessManager *s_manager = new QNetworkAccessManager();
    return s_manager;
}

QString HttpRequest::cachedAid()
{
    // GetAid is read once per process; every request reuses the result.
    static const QString s_aid = buildAid();
    return s_aid;
}

QString HttpRequest::toQuery(QMap<QString, QString> params)
{
    QUrlQuery query;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        query.addQueryItem(it.key(), it.value());
    // Items come out in key order, e.g. {b:2, a:1} gives "a=1&b=2".
    return query.toString(QUrl::PrettyDecoded);
}

QString HttpRequest::toForm(QMap<QString, QString> params)
{
    QString form;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it) {
        QString key = it.key();
        QString value = it.value();
        encodeFormItem(key, value);
        if (!form.isEmpty())
            form += QLatin1Char('&');
        form += key + QLatin1Char('=') + value;
    }
    return form;
}

QString HttpRequest::sign(const QString &path, QMap<QString, QString> query, const QString &aid, qint64 time,
                          QMap<QString, QString> form)
{
    // The maps arrive by value, so aid and time join this copy only.
    query.insert(QStringLiteral("aid"), aid);
    query.insert(QStringLiteral("time"), QString::number(time));
    // Signed text is the path, "?", the query with aid and time, the literal "%s", then "&" and
    // the form when there is one. Example: path "p", query {x:1}, aid "A", time 100 gives
    // "p?aid=A&time=100&x=1%s".
    QString input = path + QLatin1Char('?') + toQuery(query) + QLatin1String("%s");
    if (!form.isEmpty())
        input += QLatin1Char('&') + toForm(form);

    const QByteArray bytes = input.toUtf8();
    char *code = ApiManager::instance()->generateAuthCode(bytes.constData());
    // The library's buffer is copied into a QString before FreeAuthCode releases it, exactly once.
    const QString auth = QString::fromUtf8(code);
    FreeAuthCode(code);
    return auth;
}

QString HttpRequest::signGet(const QString &path, QMap<QString, QString> query, const QString &aid, qint64 time)
{
    // An empty form leaves out the "&" part of the signed text.
    return sign(path, query, aid, time, QMap<QString, QString>());
}

QNetworkRequest HttpRequest::buildRequest(const QString &aid, qint64 time, const QString &auth)
{
    // The three keys go into this request's query only: kept in m_queryParams they would be signed
    // into the next request of this object.
    QMap<QString, QString> params = m_queryParams;
    // auth is added after signing, so it is never part of the signed text.
    if (m_authInQuery) {
        params.insert(QStringLiteral("aid"), aid);
        params.insert(QStringLiteral("time"), QString::number(time));
        params.insert(QStringLiteral("auth"), auth);
    }
    const QString query = toQuery(params);

    const QString endpointPath = path();
    QUrl url(host() + QLatin1Char('/') + endpointPath, QUrl::TolerantMode);
    if (!query.isEmpty())
        url.setQuery(query, QUrl::TolerantMode);

    QNetworkRequest request(url);
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
    // Base64 of deviceId, "|" and the app version.
    request.setRawHeader("User-Device", (deviceId() + QLatin1Char('|') + appVersion()).toUtf8().toBase64());
    request.setRawHeader("ver", appVersion().toUtf8());
    request.setRawHeader("Referer", host().toUtf8());
    // Without query placement the same three values go into headers.
    if (!m_authInQuery) {
        request.setRawHeader("aid", aid.toUtf8());
        request.setRawHeader("time", QByteArray::number(time));
        request.setRawHeader("auth", auth.toUtf8());
    }
    // Left to Qt, a gzip body would be inflated whole before the reply guard counts it. With the
    // coding named here, Qt passes any coded body on as sent, held to the cap as it arrives.
    request.setRawHeader("Accept-Encoding", "identity");
    return request;
}

QNetworkReply *HttpRequest::get()
{
    const QString aid = cachedAid();
    const qint64 time = timestamp();
    // Signing comes before buildRequest because auth is one of the values buildRequest places.
    const QString auth = signGet(path(), m_queryParams, aid, time);
    const QNetworkRequest request = buildRequest(aid, time, auth);
    QNetworkReply *reply = networkManager()->get(request);
    ReplyGuard::watch(reply, m_limits);
    connect(reply, SIGNAL(finished()), this, SLOT(handleResponse()));
    connect(reply, SIGNAL(sslErrors(QList<QSslError>)), this, SLOT(onSslErrors(QList<QSslError>)));
    return reply;
}

QNetworkReply *HttpRequest::post()
{
    const QString aid = cachedAid();
    const qint64 time = timestamp();
    const QString auth = sign(path(), m_queryParams, aid, time, m_formParams);
    // The body is built by toQuery, while the signature took the form from toForm.
    const QByteArray body = toQuery(m_formParams).toUtf8();
    const QNetworkRequest request = buildRequest(aid, time, auth);
    QNetworkReply *reply = networkManager()->post(request, body);
    ReplyGuard::watch(reply, m_limits);
    connect(reply, SIGNAL(finished()), this, SLOT(handleResponse()));
    connect(reply, SIGNAL(sslErrors(QList<QSslError>)), this, SLOT(onSslErrors(QList<QSslError>)));
    return reply;
}

QByteArray HttpRequest::postSync()
{
    // Uses its own manager, whose finished only quits the loop; none of the four signals is
    // emitted and handleData is not called.
    QNetworkAccessManager manager;
    QEventLoop loop;
    connect(&manager, SIGNAL(finished(QNetworkReply *)), &loop, SLOT(quit()));

    const QString aid = cachedAid();
    const qint64 time = timestamp();
    const QString auth = sign(path(), m_queryParams, aid, time, m_formParams);
    const QByteArray body = toQuery(m_formParams).toUtf8();
    const QNetworkRequest request = buildRequest(aid, time, auth);
    QNetworkReply *reply = manager.post(request, body);
    ReplyGuard::watch(reply, m_limits);
    // A reply that has already finished would never signal the loop, so exec is skipped.
    if (!reply->isFinished())
        loop.exec();

    QByteArray result;
    if (reply->error() == QNetworkReply::NoError)
        result = ReplyGuard::body(reply);
    reply->deleteLater();
    return result;
}

void HttpRequest::handleResponse()
{
    // Reached through a reply's finished signal, so the sender is that reply.
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    // Deletion waits for the event loop, so reading the reply below stays valid.
    reply->deleteLater();
    m_lastUrl = reply->url().toString();
    QByteArray body = ReplyGuard::body(reply);

    if (reply->error() != QNetworkReply::NoError) {
        emit networkReplyError(reply->error());
        return;
    }

    ReplyEnvelope::unwrapJsonp(body);
    handleResponse(body);
    const ReplyEnvelope envelope = ReplyEnvelope::read(body);
    // handleData runs only when emitFrom reports true.
    if (envelope.emitFrom(this))
        handleData(envelope.data);
}

void HttpRequest::onSslErrors(QList<QSslError> errors)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    // Never ignored: the handshake fails and the reply ends in networkReplyError. The URL is logged
    // without its query, which may carry the user token.
    for (const QSslError &error : errors) {
        qDebug() << "ssl error is " << error.errorString();
        qDebug() << "ssl error url is" << reply->url().toString(QUrl::RemoveQuery);
    }
}
