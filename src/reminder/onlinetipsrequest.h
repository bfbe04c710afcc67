#pragma once

#include "httprequest.h"

#include <QString>

class QTimer;
class ZvServerProcessHost;

// Polls the followed-rooms endpoint with the user's token and announces each newly live room once
// through onlineTipsInfo, which reaches the process host. One instance is current; a token update
// replaces it and keeps the old one alive, stopped. Main thread only.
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
    // Makes a new instance with this token current; neither instance is started or stopped here.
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

private:
    QTimer *m_timer;
    QString m_token;
    ZvServerProcessHost *m_host;
    QString m_lastRoomId;

    static OnlineTipsRequest *s_instance;
};
