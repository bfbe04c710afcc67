/*
 * Reads the wall clock and sleeps on a wait condition, so interrupt, by setting a flag that stays
 * set, ends the current wait and each later one.
 */
#include "statsclock.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <limits>

StatsClock::StatsClock()
    : m_interrupted(false)
{
}

StatsClock::~StatsClock() = default;

QDateTime StatsClock::currentDateTime()
{
    return QDateTime::currentDateTime();
}

void StatsClock::sleep(qint64 secs)
{
    if (secs <= 0)
        return;
    // Past this many seconds the milliseconds would overflow, so the wait has no deadline.
    const QDeadlineTimer deadline = secs >= std::numeric_limits<qint64>::max() / 1000
        ? QDeadlineTimer(QDeadlineTimer::Forever)
        : QDeadlineTimer(secs * 1000);
    QMutexLocker locker(&m_mutex);
    while (!m_interrupted && !deadline.hasExpired())
        m_wake.wait(&m_mutex, deadline);
}

void StatsClock::interrupt()
{
    QMutexLocker locker(&m_mutex);
    m_interrupted = true;
    m_wake.wakeAll();
}
