#include "chanpointthread.h"

#include "chancoderequest.h"
#include "localconfig.h"
#include "paths.h"
#include "point.h"
#include "statsclock.h"

#include <threadstack.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <cmath>
#include <limits>

namespace {

const QString s_group = QStringLiteral("ChanInfo");
const QString s_dateTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
constexpr qint64 s_configRetrySecs = 60;
constexpr qint64 s_pointRetrySecs = 600;

// Truncated toward zero; not a number, or out of range: the most negative value.
template <typename Real>
qint64 truncatedSeconds(Real secs)
{
    const Real limit = Real(9223372036854775808.0); // 2^63, exact in float and double
    if (std::isnan(secs) || secs >= limit || secs < -limit)
        return std::numeric_limits<qint64>::min();
    return qint64(secs);
}

// Why an interval of `secs` seconds, from the hours text `read`, ends the schedule.
template <typename Real>
QString unusableReason(Real secs, const QString &read)
{
    if (secs >= Real(9223372036854775808.0))
        return QStringLiteral("is too large");
    bool number = false;
    read.toDouble(&number);
    if (!number || std::isnan(secs))
        return QStringLiteral("is not a number");
    return secs > 0 ? QStringLiteral("is less than a second") : QStringLiteral("is not positive");
}

// Texts from the file or the platform go into log lines bounded, and quoted with escapes.
constexpr int s_logChars = 64;

QString boundedForLog(const QString &text)
{
    return text.size() > s_logChars ? text.left(s_logChars) + QStringLiteral("...") : text;
}

QString quotedForLog(const QString &text)
{
    QString quoted;
    QDebug(&quoted) << text.left(s_logChars);
    quoted = quoted.trimmed();
    return text.size() > s_logChars ? quoted + QStringLiteral("...") : quoted;
}

// a + b - c without overflow: a wait beyond the 64-bit range is as good as forever.
qint64 saturatedWait(qint64 a, qint64 b, qint64 c)
{
    qint64 sum;
    qint64 result;
    if (__builtin_add_overflow(a, b, &sum) || __builtin_sub_overflow(sum, c, &result))
        return b > 0 ? std::numeric_limits<qint64>::max() : 0;
    return result;
}

} // namespace

ChanPointThread::ChanPointThread(StatsClock *clock, const QString &configPath)
    : QThread(nullptr)
    , m_running(true)
    , m_signalled(false)
    , m_interval(0)
    , m_lastSuccessSecs(0)
    , m_config(nullptr)
    , m_point(nullptr)
    , m_clock(clock ? clock : new StatsClock())
{
    m_configPath = configPath.isEmpty() ? joinPath(QCoreApplication::applicationDirPath(), QStringLiteral("config.ini"))
                                        : configPath;
    LocalConfig::setPath(m_configPath);
    LocalConfig *config = LocalConfig::instance();
    m_chanCode = config->readParamAsString(s_group, QStringLiteral("chan_code"), QString());
    m_lastSuccessTime = config->readParamAsString(s_group, QStringLiteral("last_success_time"), QString());
    // The product is formed in single precision, as the file's value is a float.
    const float hours = config->readParamAsFloat(s_group, QStringLiteral("interval"), 168.0f);
    m_interval = truncatedSeconds(hours * 3600.0f);
    if (m_interval <= 0) {
        const QString read = config->readParamAsString(s_group, QStringLiteral("interval"), QString());
        m_intervalNote = QStringLiteral("interval %1 hours in config.ini %2")
                             .arg(quotedForLog(read), unusableReason(hours * 3600.0f, read));
    }

    if (m_chanCode.isEmpty() || m_lastSuccessTime.isEmpty())
        return;

    const QDateTime lastSuccess = QDateTime::fromString(m_lastSuccessTime, s_dateTimeFormat);
    if (lastSuccess.isValid()) {
        m_lastSuccessSecs = lastSuccess.toSecsSinceEpoch();
    } else {
        // Taken as long ago: the first point goes out at once and writes a valid time.
        qDebug() << "last_success_time is not a yyyy-MM-dd hh:mm:ss date-time:" << m_lastSuccessTime;
        m_lastSuccessSecs = 0;
    }
    m_signalled = false;

    m_config = new ChanCodeRequest(this);
    connect(m_config, SIGNAL(queryResponse(const QJsonArray &)), this, SLOT(queryConfigResponse(const QJsonArray &)));
    m_point = new Point(QStringLiteral("show_chan"), QStringLiteral("com_module"), 0, 0, this);
    connect(m_point, SIGNAL(serverErrorReceived(int, const QString &)),
            this, SLOT(pointServerErrorReceived(int, const QString &)));
    connect(this, SIGNAL(requestConfig()), this, SLOT(requestConfigResponse()));
    connect(this, SIGNAL(requestPoint()), this, SLOT(requestPointResponse()));
}

ChanPointThread::~ChanPointThread()
{
    stopImmediately();
    wait();
    delete m_clock;
}

void ChanPointThread::run()
{
    const zvcrash::ThreadSignalStack signalStack;
    if (m_chanCode.isEmpty() || m_lastSuccessTime.isEmpty()) {
        qDebug() << "No channel code, quit pointing service!!!";
        return;
    }

    qDebug() << "obtain config info ...";
    {
        QMutexLocker locker(&m_mutex);
        m_signalled = false;
    }
    // Ask for the configuration until one array has been handled; no point goes out before.
    for (;;) {
        {
            QMutexLocker locker(&m_mutex);
            if (!m_running)
                return;
            if (m_signalled)
                break;
            emit requestConfig();
        }
        m_clock->sleep(s_configRetrySecs);
    }

    qint64 interval;
    {
        QMutexLocker locker(&m_mutex);
        interval = m_interval;
        m_signalled = false;
    }
    // An unusable interval is reported, with what was read, as the loop ends.
    if (interval > 0)
        qDebug() << "start pointing, interval: " << interval << " ...";

    for (;;) {
        qint64 waitSecs = 0;
        {
            QMutexLocker locker(&m_mutex);
            if (!m_running)
                return;
            if (m_interval <= 0) {
                qDebug().noquote() << m_intervalNote + QStringLiteral(", quit pointing service!!!");
                return;
            }
            if (m_signalled) {
                m_signalled = false;
            } else {
                const QDateTime current = m_clock->currentDateTime();
                const qint64 now = current.toSecsSinceEpoch();
                // A clock set back must not postpone the next point beyond one interval from now,
                // neither in this session nor after a restart: the file gets the corrected time too.
                if (m_lastSuccessSecs > now) {
                    qDebug().noquote() << "last success time"
                                       << QDateTime::fromSecsSinceEpoch(m_lastSuccessSecs).toString(s_dateTimeFormat)
                                       << "lies ahead of the clock, next point one interval from now";
                    m_lastSuccessSecs = now;
                    // LocalConfig belongs to the main thread; a success handled before this runs
                    // has written its own, later time.
                    QMetaObject::invokeMethod(this, [this, current] {
                        {
                            QMutexLocker locker(&m_mutex);
                            if (m_lastSuccessSecs != current.toSecsSinceEpoch())
                                return;
                        }
                        storeLastSuccessTime(current);
                    }, Qt::QueuedConnection);
                }
                const qint64 elapsed = now - m_lastSuccessSecs;
                if (elapsed < m_interval) {
                    waitSecs = saturatedWait(m_lastSuccessSecs, m_interval, now);
                } else {
                    qDebug() << "point .......";
                    emit requestPoint();
                    // A failed point is tried again at this pace.
                    waitSecs = m_interval <= s_pointRetrySecs ? m_interval : s_pointRetrySecs;
                }
            }
        }
        qDebug() << "sleep " << waitSecs << "s";
        m_clock->sleep(waitSecs);
    }
}

void ChanPointThread::requestConfigResponse()
{
    if (m_config)
        m_config->get();
}

void ChanPointThread::requestPointResponse()
{
    if (!m_point)
        return;
    QJsonObject event;
    event.insert(QStringLiteral("chan_code"), m_chanCode);
    m_point->post(event);
}

void ChanPointThread::stopImmediately()
{
    {
        QMutexLocker locker(&m_mutex);
        m_running = false;
    }
    m_clock->interrupt();
}

void ChanPointThread::queryConfigResponse(const QJsonArray &data)
{
    bool matched = false;
    qint64 newInterval = 0;
    QString newNote;
    for (const QJsonValue &element : data) {
        const QJsonObject channel = element.toObject();
        const QJsonValue shortName = channel.value(QLatin1String("short_name"));
        if (!shortName.isString() || shortName.toString() != m_chanCode)
            continue;
        const QJsonValue hours = channel.value(QLatin1String("interval"));
        // Not a JSON string, or not a number: 0, which ends the schedule.
        const QString hoursText = hours.isString() ? hours.toString() : QString();
        newInterval = truncatedSeconds(hoursText.toDouble() * 3600.0);
        matched = true;
        if (newInterval > 0)
            break;
        if (hours.isString()) {
            newNote = QStringLiteral("interval %1 hours from the channel configuration %2")
                          .arg(quotedForLog(hoursText), unusableReason(hoursText.toDouble() * 3600.0, hoursText));
        } else {
            const QByteArray json = QJsonDocument(QJsonArray{hours}).toJson(QJsonDocument::Compact);
            const QString value = hours.isUndefined() ? QStringLiteral("missing")
                                                      : boundedForLog(QString::fromUtf8(json.mid(1, json.size() - 2)));
            newNote = QStringLiteral("interval %1 from the channel configuration is not a JSON string").arg(value);
        }
        break;
    }

    // Any array ends the configuration phase, a match or not.
    QString inForce;
    {
        QMutexLocker locker(&m_mutex);
        if (matched) {
            m_interval = newInterval;
            m_intervalNote = newNote;
        }
        m_signalled = true;
        inForce = m_intervalNote.isEmpty() ? QString::number(m_interval) : m_intervalNote;
    }
    qDebug().noquote() << "obtain config: " << inForce;
}

void ChanPointThread::pointServerErrorReceived(int errorCode, const QString &errorMsg)
{
    Q_UNUSED(errorMsg)
    qDebug() << "point result: " << errorCode;
    if (errorCode != 0)
        return;

    const QDateTime now = m_clock->currentDateTime();
    storeLastSuccessTime(now);
    QMutexLocker locker(&m_mutex);
    m_lastSuccessSecs = now.toSecsSinceEpoch();
    m_signalled = true;
}

void ChanPointThread::storeLastSuccessTime(const QDateTime &time)
{
    LocalConfig::setPath(m_configPath);
    LocalConfig::instance()->writeParam(s_group, QStringLiteral("last_success_time"), time.toString(s_dateTimeFormat));
}
