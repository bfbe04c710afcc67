#pragma once

#include "zvserverchannel.h"

#include <QMap>
#include <QString>

class Xp2pStreamRequest;

// The service's side of one desktop-client connection: acts on the client's messages 100, 102,
// 103, 105 and 107, keeps the client's P2P playbacks by room, and sends it 101, 104 and 106.
// Destroyed with its connection (or with the server); the playbacks it still holds go with it.
class ZvServerChannelProxy final : public ZvServerChannel
{
    Q_OBJECT
public:
    explicit ZvServerChannelProxy(QObject *parent = nullptr);
    ~ZvServerChannelProxy() override;

    void openP2pStream(const QString &roomId, const QString &url);
    void closeP2pStream(const QString &roomId);
    void sendP2pResult(int code, const QString &roomId, const QString &stream);

signals:
    void showWindow(const QString &roomId, const QString &roomSrc, const QString &nickName);

protected:
    void onMessageReceived(QDataStream &stream) override;

private slots:
    void onP2pRequestFinished(int code, const QString &stream);
    void onP2pRequestEnded();
    void onlineTipsInfoSlot(const QString &roomId, const QString &roomSrc, const QString &nickName);
    // Nothing here connects it: it is kept for callers that reach it through the meta-object by name.
    void timeOutSlot();
    void openClientRoom(const QString &roomId);

private:
    void updateUserToken(const QString &token);
    void setBroadcastAttention(bool isBroadcastAttention);
    void forgetPlayback(Xp2pStreamRequest *request);

    QMap<QString, Xp2pStreamRequest *> m_requests; // children; a failed or ended one is dropped
    bool m_clientStatusReceived;
    QString m_tipRoomId;
    QString m_tipRoomSrc;
    QString m_tipNickName;
};
