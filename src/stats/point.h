#pragma once

#include "replyguard.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// Sends statistics points to the platform's statistics endpoint: an unsigned form POST whose body
// is "multi=" + the Base64 of the compact JSON record + "&v=1.0". Each reply ends in the outcome
// signals of the web layer's envelope; a point counts as delivered on serverErrorReceived(0, "").
// A reply past its deadline or body cap ends in networkReplyError (ReplyGuard).
// Main thread only.
class Point : public QObject
{
    Q_OBJECT
public:
    Point(const QString &action, const QString &pageCode, int i, int rid, QObject *parent);
    ~Point() override;

    void post(const QJsonObject &event);
    // Deadline and body cap of each point sent from now on; the defaults otherwise.
    void setReplyLimits(const ReplyLimits &limits);

protected:
    virtual QByteArray encodeBody(const QByteArray &text);

signals:
    void parseJsonFailed();
    void unexpectedJsonReceived();
    void serverErrorReceived(int errorCode, QString errorMsg);
    void networkReplyError(int error);

private slots:
    void handleResponse(QNetworkReply *reply);
    void onSslErrors(QNetworkReply *reply, QList<QSslError> errors);

private:
    QString m_action;
    QString m_pageCode;
    int m_i;
    int m_rid;
    QNetworkAccessManager *m_manager;
    ReplyLimits m_limits;
};
