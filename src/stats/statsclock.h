#pragma once

#include <QDateTime>
#include <QMutex>
#include <QWaitCondition>

// The statistics scheduler's clock and sleeps. This one reads the wall clock and sleeps like
// QThread::sleep, except that interrupt() ends the sleep in progress and makes every later one
// return at once, so that a stop request reaches a worker that sleeps for hours. Tests derive
// their own to drive days of schedule in milliseconds. All three may be called from any thread.
class StatsClock
{
public:
    StatsClock();
    virtual ~StatsClock();
    StatsClock(const StatsClock &) = delete;
    StatsClock &operator=(const StatsClock &) = delete;

    virtual QDateTime currentDateTime();
    virtual void sleep(qint64 secs);
    virtual void interrupt();

private:
    QMutex m_mutex;
    QWaitCondition m_wake;
    bool m_interrupted;
};
