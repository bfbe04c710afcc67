#pragma once

#include <QObject>
#include <QString>

class LocalSocketServer;
class QTimer;

// Listens on the local socket "zv_service" and gives every accepted connection a proxy wired into
// the reminder relays. One flag tells whether a client is connected: set by every accepted
// connection, cleared by any that closes; while it is clear, a tip asks for the service's own card.
class ZvServer final : public QObject
{
    Q_OBJECT
public:
    explicit ZvServer(QObject *parent = nullptr);

    bool start();

signals:
    void onlineTipsInfo(const QString &roomId, const QString &roomSrc, const QString &nickName);
    void showWindow(const QString &roomId, const QString &roomSrc, const QString &nickName);
    void openClientRoom(const QString &roomId);

private slots:
    void onNewConnection();
    void onSocketDisconnected();
    void onlineTipsInfoSlot(const QString &roomId, const QString &roomSrc, const QString &nickName);
    void releaseFreeMemory();

private:
    LocalSocketServer *m_localServer;
    bool m_clientConnected;
    // Runs once the connections have stopped closing for a while: what a burst of clients made
    // the service allocate goes back to the system instead of staying with the allocator.
    QTimer *m_releaseMemory;
};
