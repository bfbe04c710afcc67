#pragma once

#include <QObject>
#include <QString>

class ZvServer;

// The one object through which the process reaches the client link: owns the local server, relays
// the reminder signals between the poller, the server and the reminder window, and brackets the
// life of the P2P SDK.
class ZvServerProcessHost final : public QObject
{
    Q_OBJECT
public:
    explicit ZvServerProcessHost(QObject *parent = nullptr);
    // The server and its proxies go first, so that every playback is stopped before the SDK closes.
    ~ZvServerProcessHost() override;

    bool start();

signals:
    void onlineTipsInfo(const QString &roomId, const QString &roomSrc, const QString &nickName);
    void showWindow(const QString &roomId, const QString &roomSrc, const QString &nickName);
    void openClientRoom(const QString &roomId);

private:
    ZvServer *m_server;
};
