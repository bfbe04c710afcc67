#pragma once

#include <QObject>
#include <QString>

// The object through which the rest of the process reaches the client link: the reminder poller
// sends its news here, and the reminder window listens to showWindow and reports openClientRoom.
class ZvServerProcessHost : public QObject
{
    Q_OBJECT
public:
    explicit ZvServerProcessHost(QObject *parent = nullptr);
    ~ZvServerProcessHost() override;

signals:
    void onlineTipsInfo(const QString &roomId, const QString &roomSrc, const QString &nickName);
    void showWindow(const QString &roomId, const QString &roomSrc, const QString &nickName);
    void openClientRoom(const QString &roomId);
};
