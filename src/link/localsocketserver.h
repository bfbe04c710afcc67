#pragma once

#include <system.h>

#include <QElapsedTimer>
#include <QObject>
#include <QQueue>
#include <QString>

class QLocalSocket;
class QSocketNotifier;
class QTimer;

// A local server for the name "zv_service" that survives running out of descriptors. QLocalServer
// closes itself and deletes its socket file when one accept fails, so a burst of connections at
// the descriptor limit would end the link for good. Here an accept that finds no free descriptor
// pauses accepting (the connection stays queued, or is refused once the queue is full) and tries
// again shortly; the connections already accepted are not touched. Interface as QLocalServer's.
class LocalSocketServer final : public QObject
{
    Q_OBJECT
public:
    explicit LocalSocketServer(QObject *parent = nullptr);
    ~LocalSocketServer() override;

    // Listens on the name in the temp dir, owner-only; fails when the name exists.
    bool listen(const QString &name);
    void close();
    bool isListening() const;
    QString fullServerName() const;
    QString errorString() const;

    QLocalSocket *nextPendingConnection();
    bool hasPendingConnections() const;

signals:
    void newConnection();

private slots:
    void acceptConnections();
    void resumeAccepting();

private:
    void acceptFailed(int error);

    zvsys::LocalListener m_listener;
    QSocketNotifier *m_notifier;
    QTimer *m_retry;
    QQueue<QLocalSocket *> m_pending;
    QString m_errorString;
    QElapsedTimer m_sinceFailureLog;
    bool m_failing;
    bool m_failureLogged;
};
