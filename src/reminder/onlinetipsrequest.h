#pragma once

#include "httprequest.h"

#include <QString>

class QTimer;
class ZvServerProcessHost;

// Polls the followed-rooms endpoint with the user's token and announces each newly live room once
// through onlineTipsInfo, which reaches the process host. One instance is current; a token update
// replaces it: the old one sends nothing more, still announces what its requests on their way
// bring, and deletes itself once none is left. Main thread only.
class OnlineTipsRequest : public HttpRequest
{
    Q_OBJECT
public:
    // The poll period while the reminders are switched on: five minutes, in milliseconds.
    static constexpr int PollInterval = 300000;

    // Creates the current instance when there is none; otherwise returns it and ignores the arguments.
    static OnlineTipsRequest *getInstance(ZvServerProcessHost *host, const QString &token);
    static OnlineTipsRequest *getInstance();

    // The host only receives the news (onlineTipsInfo); the poller never calls into the link.
    OnlineTipsRequest(ZvServerProcessHost *host, const QString &token, QObject *parent = nullptr);
    ~OnlineTipsRequest() override;

    // Restarts the poll: the first request goes out one interval (ms) later. Refused without a token.
    void startRequest(int interval);
    void stopRequest();
    // Makes a new instance with this token current; it is not started here. This instance stops
    // and goes (deleteLater) once its requests still out have ended, at once when there are none.
    void updateToken(const QString &token);

signals:
    void onlineTipsInfo(const QString &roomId, const QString &roomSrc, const QString &nickName);

protected:
    QString host() override;
    QString path() override;
    void handleData(const QJsonValue &data) override;
    void handleResponse(QByteArray &body) override;

private slots:
    void requestServer();
    void requestEnded();

private:
    QTimer *m_timer;
    QString m_token;
    ZvServerProcessHost *m_host;
    QString m_lastRoomId;
    int m_requestsOut;
    bool m_replaced;

    static OnlineTipsRequest *s_instance;
};
