#pragma once

#include <QJsonArray>
#include <QMutex>
#include <QString>
#include <QThread>

class ChanCodeRequest;
class QDateTime;
class Point;
class StatsClock;

// Decides when the service reports a channel statistics point. The worker only sleeps and
// decides: it has the channel configuration fetched until one array has been handled, then sleeps
// until a point is due and has it posted. All network work and every LocalConfig access happen in
// the slots below, on the main thread, reached through queued signals.
//
// Settings: group "ChanInfo" of the service's own config.ini, "chan_code", "last_success_time"
// (local "yyyy-MM-dd hh:mm:ss") and "interval" (hours, 168 when absent). Without a channel code or
// a last success time the thread does nothing.
class ChanPointThread final : public QThread
{
    Q_OBJECT
public:
    // Takes ownership of the clock; without one the worker reads the wall clock. The settings file
    // is the application directory's config.ini unless configPath names another.
    explicit ChanPointThread(StatsClock *clock = nullptr, const QString &configPath = QString());
    // Stops and waits for a running worker first.
    ~ChanPointThread() override;

signals:
    void requestConfig();
    void requestPoint();

public slots:
    void requestConfigResponse();
    void requestPointResponse();
    // Ends run() at its next step; a sleeping worker wakes at once. Safe from any thread.
    void stopImmediately();
    void queryConfigResponse(const QJsonArray &data);
    void pointServerErrorReceived(int errorCode, const QString &errorMsg);

protected:
    void run() override;

private:
    // Main thread only: the service's own config.ini gets "last_success_time".
    void storeLastSuccessTime(const QDateTime &time);

    QMutex m_mutex;
    bool m_running;
    bool m_signalled;
    QString m_chanCode;
    QString m_lastSuccessTime;
    qint64 m_interval;
    // Why m_interval ends the schedule, with what was read; empty while it is positive.
    QString m_intervalNote;
    qint64 m_lastSuccessSecs;
    ChanCodeRequest *m_config;
    Point *m_point;
    QString m_configPath;
    StatsClock *m_clock;
};
