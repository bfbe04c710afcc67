#pragma once

#include <QObject>
#include <QString>

// Result codes of xp2pStreamCallBack; the client receives them unchanged.
enum Xp2pResultCode : int {
    Xp2pSucceeded = 0,
    // The SDK's local-URL event: as a result, its local URL was not on the loopback address.
    Xp2pLocalUrlEvent = 10010001,
    Xp2pOriginFailed = 10010005,
    Xp2pPlayError = -100,
    // The SDK gave no instance for the play (all are in use): no callback can follow, so the
    // client is answered with this instead of being left waiting.
    Xp2pNoInstance = -101,
};

// One room's playback through the P2P SDK. Every object lives on the main thread; the SDK's
// callbacks arrive on its own threads and are handed over to the object there.
class Xp2pStreamRequest final : public QObject
{
    Q_OBJECT
public:
    Xp2pStreamRequest();
    ~Xp2pStreamRequest() override;

    static void xp2pSdkInit();
    static void xp2pSdkClose();
    static int instanceCount();
    static void setMaxInstanceCount(int count);
    static Xp2pStreamRequest *userData(int instanceId);
    static int onSdkEvent(int code, const char *text, int instanceId);
    static int onSdkError(int code, const char *text, int instanceId);

    void setRoomId(const QString &roomId);
    QString roomId() const;
    void xp2pPlay(const QString &url);
    void xp2pUnPlay();
    int eventCallback(int code, const char *text, int instanceId);
    int errorCallback(int code, const char *text, int instanceId);

signals:
    void xp2pStreamCallBack(int code, const QString &stream);
    // The playback's relay ended without a failure (the stream ended, the player left); the SDK
    // has freed its instance. Not a result: the client hears nothing of it.
    void xp2pStreamEnded();

private:
    using Handler = int (Xp2pStreamRequest::*)(int, const char *, int);
    static void handOver(Handler handler, int code, const char *text, int instanceId);

    int m_instanceId;
    // Counts plays and stops, so that a failure answered without the SDK is dropped once the
    // play it belongs to has been replaced or stopped.
    quint64 m_playSerial = 0;
    QString m_localUrl;
    QString m_url;
    QString m_roomId;
};
