#pragma once

#include "replyguard.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QNetworkRequest>
#include <QObject>
#include <QSslError>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// Base of the signed requests to the platform's web API. A subclass names the endpoint (host,
// path) and takes the reply's content (handleResponse(QByteArray&), handleData). The outcome of
// each reply is reported through the four signals; a reply past its deadline or body cap ends in
// networkReplyError (ReplyGuard). All requests run on the main thread.
class HttpRequest : public QObject
{
    Q_OBJECT
public:
    explicit HttpRequest(QObject *parent = nullptr);
    ~HttpRequest() override;

    void addParam(const QString &key, const QString &value);
    void addBodyParam(const QString &key, const QString &value);
    void setAuthInQuery(bool authInQuery);
    // Deadline and body cap of each reply sent from now on; the defaults otherwise.
    void setReplyLimits(const ReplyLimits &limits);
    void clearParams();
    QString lastUrl() const;

    // Both give the reply sent; it is released once handled, whatever its outcome.
    QNetworkReply *get();
    QNetworkReply *post();
    // Blocks in a local event loop until the reply is there, at most until its deadline; empty on a
    // network error.
    QByteArray postSync();

signals:
    void parseJsonFailed();
    void unexpectedJsonReceived();
    void serverErrorReceived(int errorCode, QString errorMsg);
    void networkReplyError(int error);

protected:
    virtual QString host() = 0;
    virtual QString path() = 0;
    virtual qint64 timestamp();
    virtual void handleData(const QJsonValue &data) = 0;
    // Sees the body after the JSONP unwrap and before the envelope is parsed; may rewrite it.
    virtual void handleResponse(QByteArray &body);
    virtual void encodeFormItem(QString &key, QString &value);

    static QNetworkAccessManager *networkManager();
    static QString cachedAid();

    QString sign(const QString &path, QMap<QString, QString> query, const QString &aid, qint64 time,
                 QMap<QString, QString> form);
    QString signGet(const QString &path, QMap<QString, QString> query, const QString &aid, qint64 time);
    QString toQuery(QMap<QString, QString> params);
    QString toForm(QMap<QString, QString> params);
    QNetworkRequest buildRequest(const QString &aid, qint64 time, const QString &auth);

private slots:
    void handleResponse();
    void onSslErrors(QList<QSslError> errors);

private:
    QMap<QString, QString> m_queryParams;
    QMap<QString, QString> m_formParams;
    bool m_authInQuery;
    QString m_lastUrl;
    ReplyLimits m_limits;
};
