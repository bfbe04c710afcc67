/*
 * Tests ChanPointThread, the worker that fetches a channel's configuration and then sends points
 * on the channel's interval. FakeClock stands in for time: each sleep blocks until the test
 * releases it, and only then does time advance. This lets trace() record every step as a compact
 * string such as "C60 P600 0 604200". HTTP answers come from a local server whose responder serves
 * m_configReply and m_pointReply; init() resets both. The last two cases run the built service as
 * a child process and check that SIGTERM ends it promptly.
 */
#include "chancoderequest.h"
#include "chanpointthread.h"
#include "deployini.h"
#include "httptestserver.h"
#include "localconfig.h"
#include "logcapture.h"
#include "point.h"
#include "replycounter.h"
#include "serviceprocess.h"
#include "statsclock.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSettings>
#include <QTemporaryDir>
#include <QWaitCondition>
#include <QtTest>

namespace {

// The INI date format, used both to write and to read last_success_time.
const QString s_format = QStringLiteral("yyyy-MM-dd hh:mm:ss");
// All fake-clock cases start at this instant, and last-success times are given relative to it.
const qint64 s_base = QDateTime(QDate(2026, 3, 10), QTime(12, 0)).toSecsSinceEpoch();

// A clock whose time stands still while the worker sleeps: the test looks at each sleep, lets
// the main thread answer what the worker asked for, and then lets the whole sleep pass at once.
class FakeClock : public StatsClock
{
public:
    explicit FakeClock(qint64 now)
        : m_now(now)
    {
    }

    QDateTime currentDateTime() override
    {
        QMutexLocker locker(&m_mutex);
        return QDateTime::fromSecsSinceEpoch(m_now);
    }

    // Counts the sleep and records its length, then blocks until either release() or interrupt()
    // is called. Only release() advances the time, by the whole sleep; an interrupt returns
    // without advancing. m_release is reset, so each release() lets exactly one sleep pass.
    void sleep(qint64 secs) override
    {
        QMutexLocker locker(&m_mutex);
        ++m_sleeps;
        m_requested = secs;
        while (!m_release && !m_interrupted)
            m_wake.wait(&m_mutex);
        if (m_release)
            m_now += secs;
        m_release = false;
    }

    // The interrupt is never cleared, so after it every later sleep returns at once.
    void interrupt() override
    {
        QMutexLocker locker(&m_mutex);
        m_interrupted = true;
        m_wake.wakeAll();
    }

    int sleeps()
    {
        QMutexLocker locker(&m_mutex);
        return m_sleeps;
    }

    qint64 requested()
    {
        QMutexLocker locker(&m_mutex);
        return m_requested;
    }

    void release()
    {
        QMutexLocker locker(&m_mutex);
        m_release = true;
        m_wake.wakeAll();
    }

private:
    QMutex m_mutex;
    QWaitCondition m_wake;
    qint64 m_now;
    // Stays at -1 until the worker first sleeps.
    qint64 m_requested = -1;
    int m_sleeps = 0;
    bool m_release = false;
    bool m_interrupted = false;
};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file reads as empty, so a comparison against expected content fails
    // instead of crashing.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// SIGTERM ends the service cleanly and at once, however long its statistics thread meant to sleep.
void stopsAtOnce(ServiceProcess &process)
{
    QElapsedTimer stopping;
    stopping.start();
    QVERIFY(process.stop(10000));
    const qint64 stopMs = stopping.elapsed();
    QCOMPARE(process.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.process().exitCode(), 0);
    // The limit is one second, far below any sleep the worker could be in, so a pass shows that
    // the stop interrupts the sleep.
    QVERIFY2(stopMs < 1000, qPrintable(QString::number(stopMs)));
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Fails on a short write as well as on a failed open.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

class tst_ChanPointThread : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void schedule_data();
    void schedule();
    void logsAndWritesTheSuccessTime();
    void futureSuccessTimeIsCorrectedInTheFile();
    void unusableIntervalStops_data();
    void unusableIntervalStops();
    void stopWakesASleepingWorker();
    void serviceReportsOnePointEndToEnd();
    void serviceExitsAtOnceOnSigtermWhileTheThreadSleeps();

private:
    // Runs the worker for up to `steps` sleeps and writes down what it did: "C" for a
    // configuration request, "P" for a point, then the length of the sleep; "end" once run()
    // has returned. Every request is answered and handled before the sleep passes.
    void trace(ChanPointThread &thread, FakeClock *clock, int steps, QString *result);
    // The same for a thread on the settings at `path`, starting at s_base; the thread has ended
    // when it returns.
    QString traceFromBase(const QString &path, int steps);

    QTemporaryDir m_dir;
    HttpTestServer m_server;
    QByteArray m_configReply;
    QByteArray m_pointReply;
};

void tst_ChanPointThread::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Answers only the two endpoints the worker uses, with whatever the current case set; anything
    // else gets a 404.
    m_server.setResponder([this](const HttpTestRequest &request) {
        HttpTestResponse response;
        if (request.method == "GET" && request.target == "/resource/pcclient/channel.json")
            response.body = m_configReply;
        else if (request.method == "POST" && request.target == "/deliver/plim2")
            response.body = m_pointReply;
        else
            response.status = 404;
        return response;
    });
    QVERIFY(m_server.start());
    // Both the configuration and the statistics endpoints point at this one server.
    QVERIFY(useDeployIni(m_dir.path(), "[Endpoints]\nconfigRelease=" + m_server.baseUrl().toUtf8() + "\nstatisticsRelease="
                                           + m_server.baseUrl().toUtf8() + "\n[Signing]\nreleaseSecret=s\nrawAid=aid\n"));
}

void tst_ChanPointThread::init()
{
    m_server.clearRequests();
    // The defaults are an empty configuration array and a successful point reply; schedule rows
    // override them.
    m_configReply = "[]";
    m_pointReply = R"({"error":0})";
}

void tst_ChanPointThread::trace(ChanPointThread &thread, FakeClock *clock, int steps, QString *result)
{
    // Either child may be absent; the fallbacks at the ReplyCounter lines still give each counter
    // an object.
    ChanCodeRequest *config = thread.findChild<ChanCodeRequest *>();
    Point *point = thread.findChild<Point *>();
    QString asked;
    int configAsked = 0;
    int pointAsked = 0;
    // Queued like the thread's own connections and made after them, so these run right after
    // the request slots. What the worker emits after the last step dies with the context.
    QObject context;
    // The lambdas record C or P in emission order. configAsked and pointAsked let the loop wait
    // until each request has been answered.
    connect(&thread, &ChanPointThread::requestConfig, &context, [&] { asked += 'C'; ++configAsked; }, Qt::QueuedConnection);
    connect(&thread, &ChanPointThread::requestPoint, &context, [&] { asked += 'P'; ++pointAsked; }, Qt::QueuedConnection);
    // Falls back to the test object when the thread has no such child.
    ReplyCounter configReplies(config ? static_cast<QObject *>(config) : this);
    ReplyCounter pointReplies(point ? static_cast<QObject *>(point) : this);

    QStringList items;
    thread.start();
    for (int i = 0; i < steps; ++i) {
        // Step i is ready once the worker has slept i+1 times, or has finished without sleeping
        // again.
        QTRY_VERIFY2_WITH_TIMEOUT(clock->sleeps() > i || thread.isFinished(),
                                  qPrintable(items.join(' ') + " <no sleep>"), 15000);
        // What the worker emitted before it slept is queued for this thread by now.
        QCoreApplication::sendPostedEvents();
        // Every request asked so far must have been answered before time may pass, so its handling
        // happens within the current sleep.
        QTRY_VERIFY2_WITH_TIMEOUT(configReplies.count == configAsked && pointReplies.count == pointAsked,
                                  qPrintable(items.join(' ') + " <unanswered>"), 15000);
        // No new sleep means run() returned, and the step is written as "end".
        if (clock->sleeps() <= i) {
            items << asked + "end";
            break;
        }
        items << asked + QString::number(clock->requested());
        asked.clear();
        // The final sleep is not released, so the worker records no further step after the trace
        // is taken.
        if (i + 1 < steps)
            clock->release();
    }
    *result = items.join(' ');
}

QString tst_ChanPointThread::traceFromBase(const QString &path, int steps)
{
    // The clock is created on the heap and handed to the thread; its lifetime after that is left
    // to the thread.
    auto *clock = new FakeClock(s_base);
    ChanPointThread thread(clock, path);
    QString done;
    trace(thread, clock, steps, &done);
    return done;
}

void tst_ChanPointThread::schedule_data()
{
    // {last} is replaced with s_base plus lastSuccess, formatted as s_format.
    QTest::addColumn<QByteArray>("settings"); // the [ChanInfo] lines; {last} is the last success time
    QTest::addColumn<qint64>("lastSuccess");  // seconds from the start
    QTest::addColumn<QByteArray>("configReply");
    QTest::addColumn<QByteArray>("pointReply");
    QTest::addColumn<int>("steps");
    QTest::addColumn<QString>("expected");

    const QByteArray channel = "chan_code=ch\nlast_success_time={last}\n";
    const QByteArray ok = R"({"error":0})";
    // With no interval the default is 168 h, which is 7 × 86400 = 604800 s.
    const qint64 day = 86400;

    // Without "interval" 168 h; more than one interval ago a point goes out at once, the wait
    // after it is capped at 600 s, and the success during that sleep gives one pass of 0.
    QTest::newRow("no interval") << channel << -8 * day << QByteArray("[]") << ok << 4 << "C60 P600 0 604200";
    // An empty or non-numeric interval ends the worker after the configuration phase.
    QTest::newRow("empty interval") << channel + "interval=\n" << -8 * day << QByteArray("[]") << ok << 3 << "C60 end";
    QTest::newRow("interval not a number") << channel + "interval=abc\n" << -8 * day << QByteArray("[]") << ok << 3
                                           << "C60 end";
    // 0.13 h comes to 467 s, not the exact 468. The last success is at 0, so after the minute of
    // configuration 467 − 60 = 407 s remain; then the point goes out and the next wait is 467,
    // below the 600 s cap.
    QTest::newRow("0.13 h in the file is 467 s") << channel + "interval=0.13\n" << qint64(0) << QByteArray("[]") << ok << 3
                                                 << "C60 407 P467";
    // 36 s is less than the minute already spent, so the point is due at once.
    QTest::newRow("0.01 h in the file is 36 s, a single-precision product")
        << channel + "interval=0.01\n" << qint64(0) << QByteArray("[]") << ok << 2 << "C60 P36";
    // After C60, 4067 − 60 = 4007 s remain. After the point the wait is capped at 600, then one
    // pass of 0 follows the success, then 4067 − 600 = 3467 s remain.
    QTest::newRow("1.13 h from the configuration is 4067 s")
        << channel << qint64(0) << QByteArray(R"([{"short_name":"ch","interval":"1.13"}])") << ok << 5
        << "C60 4007 P600 0 3467";
    // The success was 1060 s ago, more than the interval, so a point goes out at once. 300 is
    // below the cap. After the pass of 0, a full 300 s has passed since the success, so the next
    // point is due.
    QTest::newRow("300 s from the configuration: no cap")
        << channel << qint64(-1000) << QByteArray(R"([{"short_name":"ch","interval":"0.083333333334"}])") << ok << 4
        << "C60 P300 0 P300";
    QTest::newRow("interval as a JSON number") << channel + "interval=1\n" << -8 * day
                                               << QByteArray(R"([{"short_name":"ch","interval":2}])") << ok << 3
                                               << "C60 end";
    // The first "ch" element gives 1 h: 3600 − 60 = 3540.
    QTest::newRow("first element of this channel wins")
        << channel << qint64(0)
        << QByteArray(R"([{"short_name":"other","interval":"5"},{"short_name":"ch","interval":"1"},)"
                      R"({"short_name":"ch","interval":"2"}])")
        << ok << 2 << "C60 3540";
    // "CH" does not match "ch" and 7 is not an object, so the file's 2 h applies: 7200 − 60 =
    // 7140.
    QTest::newRow("channel not configured: the file's interval")
        << channel + "interval=2\n" << qint64(0) << QByteArray(R"(cb([{"short_name":"CH","interval":"1"},7]);)") << ok << 2
        << "C60 7140";
    // 604800 − 3600 − 60 = 601140 s remain after configuration.
    QTest::newRow("last success an hour ago: the rest in one sleep") << channel << -3600LL << QByteArray("[]") << ok << 2
                                                                     << "C60 601140";
    // A clock set back: the next point is due one interval from now, not at the time ahead.
    QTest::newRow("last success in the future") << channel << 3600LL << QByteArray("[]") << ok << 3
                                                << "C60 604800 P600";
    // A time far ahead is handled like the one-hour case: the worker waits one interval from now.
    QTest::newRow("last success centuries ahead") << channel << 500 * 365 * day << QByteArray("[]") << ok << 3
                                                  << "C60 604800 P600";
    // A failed point does not reset the wait; it is tried again after the 600 s cap.
    QTest::newRow("failed point tried again at the cap") << channel << -8 * day << QByteArray("[]")
                                                         << QByteArray(R"({"error":1,"data":"busy"})") << 3
                                                         << "C60 P600 P600";
    // An envelope is not a top-level array, so the worker repeats the configuration request every
    // minute and never sends a point.
    QTest::newRow("no array: asked again every minute") << channel << -8 * day
                                                        << QByteArray(R"({"error":0,"data":[]})") << ok << 3
                                                        << "C60 C60 C60";
    // An empty last_success_time ends the worker before it makes any request.
    QTest::newRow("last success time empty") << QByteArray("chan_code=ch\nlast_success_time=\n") << -8 * day
                                              << QByteArray("[]") << ok << 2 << "end";
    QTest::newRow("no channel code") << QByteArray("last_success_time={last}\n") << -8 * day << QByteArray("[]") << ok
                                     << 2 << "end";
    QTest::newRow("last success time not a date: a point at once")
        << QByteArray("chan_code=ch\nlast_success_time=yesterday\n") << qint64(0) << QByteArray("[]") << ok << 2
        << "C60 P600";
}

void tst_ChanPointThread::schedule()
{
    QFETCH(QByteArray, settings);
    QFETCH(qint64, lastSuccess);
    QFETCH(QByteArray, configReply);
    QFETCH(QByteArray, pointReply);
    QFETCH(int, steps);
    QFETCH(QString, expected);

    m_configReply = configReply;
    m_pointReply = pointReply;
    const QString path = m_dir.filePath(QStringLiteral("config.ini"));
    // Sets the last success at s_base plus lastSuccess, with lastSuccess in seconds.
    settings.replace("{last}", QDateTime::fromSecsSinceEpoch(s_base + lastSuccess).toString(s_format).toUtf8());
    const QByteArray file = "[ChanInfo]\n" + settings;
    QVERIFY(writeFile(path, file));

    const QString done = traceFromBase(path, steps);
    // trace() stops on a failed wait, so the comparison would only add noise.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(done, expected);
    // Flushes LocalConfig before the file is read directly.
    LocalConfig::instance()->sync();

    // With no point, or no successful one, the file must stay byte for byte as written.
    if (!expected.contains('P') || !pointReply.startsWith(R"({"error":0)")) {
        QCOMPARE(readFile(path), file);
    } else {
        QSettings written(path, QSettings::IniFormat);
        const QDateTime time = QDateTime::fromString(written.value("ChanInfo/last_success_time").toString(), s_format);
        QVERIFY(time.isValid());
        // Rewritten by a success, after the minute of the configuration phase.
        QVERIFY(time.toSecsSinceEpoch() != s_base + lastSuccess);
        // The success is recorded only after the configuration minute, so it cannot be earlier
        // than s_base + 60.
        QVERIFY(time.toSecsSinceEpoch() >= s_base + 60);
    }
}

void tst_ChanPointThread::logsAndWritesTheSuccessTime()
{
    const QString path = m_dir.filePath(QStringLiteral("config.ini"));
    const QString old = QDateTime::fromSecsSinceEpoch(s_base - 8 * 86400).toString(s_format);
    QVERIFY(writeFile(path, "[ChanInfo]\nchan_code=ch\nlast_success_time=" + old.toUtf8() + "\n"));

    LogCapture log;
    const QString done = traceFromBase(path, 4);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(done, QString("C60 P600 0 604200"));

    // The log shows the wait after configuration, the capped 600 s sleep, the 0 s pass after the
    // success, and then the rest of the interval.
    QCOMPARE(log.qtMessages(), (QStringList{"obtain config info ...", "obtain config:  604800",
                                            "start pointing, interval:  604800  ...", "point .......", "sleep  600 s",
                                            "point result:  0", "sleep  0 s", "sleep  604200 s"}));

    // The point that went out after the minute of the configuration phase.
    LocalConfig::instance()->sync();
    QSettings written(path, QSettings::IniFormat);
    QCOMPARE(written.value("ChanInfo/last_success_time").toString(), QDateTime::fromSecsSinceEpoch(s_base + 60).toString(s_format));
    QCOMPARE(written.value("ChanInfo/chan_code").toString(), QString("ch"));

    const QList<HttpTestRequest> requests = m_server.requests();
    QCOMPARE(requests.size(), 2);
    const QByteArray body = requests.at(1).body;
    // The form body is "multi=" + base64 + "&v=1.0". Each part around the base64 is 6 bytes, so
    // mid(6, size − 12) is the base64 alone.
    const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromBase64(body.mid(6, body.size() - 12))).object();
    QCOMPARE(record.value("e").toObject(), (QJsonObject{{"chan_code", "ch"}}));
    QCOMPARE(record.value("ac").toString(), QString("show_chan"));
}

void tst_ChanPointThread::futureSuccessTimeIsCorrectedInTheFile()
{
    // Written as Qt's INI writer writes it, so that the file can be compared as it stands.
    const QString path = m_dir.filePath(QStringLiteral("config.ini"));
    // The keys are in sorted order and there is a blank line between groups. Only
    // last_success_time may differ after the run, and the [Other] group must be kept.
    const QByteArray settings = "[ChanInfo]\nchan_code=ch\ninterval=24\nlast_success_time={last}\n\n[Other]\nkey=kept\n";
    const QString ahead = QDateTime::fromSecsSinceEpoch(s_base + 10 * 86400).toString(s_format);
    QVERIFY(writeFile(path, QByteArray(settings).replace("{last}", ahead.toUtf8())));

    LogCapture log;
    const QString done = traceFromBase(path, 2);
    if (QTest::currentTestFailed())
        return;
    // 24 h is 86400 s. A time ahead of the clock means a full interval from now, with no point
    // during this trace.
    QCOMPARE(done, QString("C60 86400"));
    QCOMPARE(log.qtMessages(), (QStringList{"obtain config info ...", "obtain config:  86400",
                                            "start pointing, interval:  86400  ...",
                                            "last success time " + ahead + " lies ahead of the clock, next point one interval from now",
                                            "sleep  86400 s"}));

    // The time of the correction, a minute after the start: a restart waits one interval from it.
    LocalConfig::instance()->sync();
    const QString corrected = QDateTime::fromSecsSinceEpoch(s_base + 60).toString(s_format);
    // Only the last_success_time value changes, to the time of the correction at s_base + 60.
    QCOMPARE(readFile(path), QByteArray(settings).replace("{last}", corrected.toUtf8()));
}

void tst_ChanPointThread::unusableIntervalStops_data()
{
    QTest::addColumn<QByteArray>("interval"); // the file's "interval" line
    QTest::addColumn<QByteArray>("configReply");
    QTest::addColumn<QString>("why");

    const QByteArray none = "[]";
    const QString file = QStringLiteral("interval \"%1\" hours in config.ini ");
    const QString reply = QStringLiteral("interval \"%1\" hours from the channel configuration ");

    QTest::newRow("1e30 h in the file") << QByteArray("interval=1e30\n") << none << file.arg("1e30") + "is too large";
    // Too large even for a float, and reported in the same words as 1e30.
    QTest::newRow("1e39 h in the file, beyond a float") << QByteArray("interval=1e39\n") << none
                                                        << file.arg("1e39") + "is too large";
    QTest::newRow("inf in the file") << QByteArray("interval=inf\n") << none << file.arg("inf") + "is too large";
    QTest::newRow("nan in the file") << QByteArray("interval=nan\n") << none << file.arg("nan") + "is not a number";
    QTest::newRow("-1e30 h in the file") << QByteArray("interval=-1e30\n") << none << file.arg("-1e30") + "is not positive";
    QTest::newRow("0 in the file") << QByteArray("interval=0\n") << none << file.arg("0") + "is not positive";
    QTest::newRow("1e30 h from the configuration")
        << QByteArray() << QByteArray(R"([{"short_name":"ch","interval":"1e30"}])") << reply.arg("1e30") + "is too large";
    QTest::newRow("1e400 h from the configuration")
        << QByteArray() << QByteArray(R"([{"short_name":"ch","interval":"1e400"}])") << reply.arg("1e400") + "is too large";
    QTest::newRow("NaN from the configuration")
        << QByteArray() << QByteArray(R"([{"short_name":"ch","interval":"NaN"}])") << reply.arg("NaN") + "is not a number";
    // 0.0001 h is 0.36 s, which is below one second.
    QTest::newRow("0.0001 h from the configuration")
        << QByteArray() << QByteArray(R"([{"short_name":"ch","interval":"0.0001"}])")
        << reply.arg("0.0001") + "is less than a second";
    // A JSON number from the configuration stops the worker even though the file holds a usable
    // interval.
    QTest::newRow("a JSON number from the configuration")
        << QByteArray("interval=1\n") << QByteArray(R"([{"short_name":"ch","interval":2}])")
        << QStringLiteral("interval 2 from the channel configuration is not a JSON string");
    // The log shows the line break escaped as \n, so the value cannot start a line that looks like
    // a log entry of its own.
    QTest::newRow("a line break in the text is escaped")
        << QByteArray() << QByteArray(R"([{"short_name":"ch","interval":"1e30\nsleep  0 s"}])")
        << reply.arg("1e30\\nsleep  0 s") + "is not a number";
}

void tst_ChanPointThread::unusableIntervalStops()
{
    QFETCH(QByteArray, interval);
    QFETCH(QByteArray, configReply);
    QFETCH(QString, why);

    m_configReply = configReply;
    const QString path = m_dir.filePath(QStringLiteral("config.ini"));
    const QString old = QDateTime::fromSecsSinceEpoch(s_base - 8 * 86400).toString(s_format);
    QVERIFY(writeFile(path, "[ChanInfo]\nchan_code=ch\n" + interval + "last_success_time=" + old.toUtf8() + "\n"));

    LogCapture log;
    const QString done = traceFromBase(path, 3);
    if (QTest::currentTestFailed())
        return;
    // The worker stops after the configuration minute without ever sleeping again.
    QCOMPARE(done, QString("C60 end"));
    // What was read and why the job stops, never the 64-bit value it could not hold.
    QCOMPARE(log.qtMessages(), (QStringList{"obtain config info ...", "obtain config:  " + why,
                                            why + ", quit pointing service!!!"}));
    // Only the configuration GET went out; no point was sent.
    QCOMPARE(m_server.requests().size(), 1);
}

void tst_ChanPointThread::stopWakesASleepingWorker()
{
    const QString path = m_dir.filePath(QStringLiteral("config.ini"));
    QVERIFY(writeFile(path, "[ChanInfo]\nchan_code=ch\nlast_success_time=2020-01-01 00:00:00\n"));
    // No array ever: the wall clock's worker sleeps a minute between its configuration requests.
    m_configReply = "{}";

    // With no clock given, the thread sleeps in real time; stopImmediately must cut short that
    // minute.
    ChanPointThread thread(nullptr, path);
    thread.start();
    QTRY_COMPARE(m_server.requests().size(), 1);
    thread.stopImmediately();
    QVERIFY(thread.wait(10000));
    QCoreApplication::processEvents();
    // No second configuration request was made after the stop.
    QCOMPARE(m_server.requests().size(), 1);
}

void tst_ChanPointThread::serviceReportsOnePointEndToEnd()
{
    QTemporaryDir appDir;
    QVERIFY(appDir.isValid());
    // The executable is copied into a temporary directory so that the service uses the config.ini
    // placed next to it.
    const QString service = appDir.filePath(QStringLiteral("zv_service"));
    QVERIFY(QFile::copy(ServiceProcess::executable(), service));
    // Qt's INI writer puts a group's keys in sorted order; written so, every other line can be
    // compared as it stands.
    const QString configPath = appDir.filePath(QStringLiteral("config.ini"));
    const QByteArray before = "[ChanInfo]\nchan_code=e2e-chan\ninterval=168\nlast_success_time=2020-01-02 03:04:05\n\n"
                              "[Other]\nkey=kept as it is\n";
    QVERIFY(writeFile(configPath, before));

    HttpTestServer platform;
    platform.setResponder([](const HttpTestRequest &request) {
        HttpTestResponse response;
        if (request.method == "GET" && request.target == "/resource/pcclient/channel.json")
            response.body = R"([{"short_name":"e2e-chan","interval":"168"}])";
        else if (request.method == "POST" && request.target == "/deliver/plim2")
            response.body = R"({"error":0})";
        else
            response.status = 404;
        return response;
    });
    QVERIFY(platform.start());

    ServiceProcess process;
    process.setExecutable(service);
    process.setDeployIni("[Endpoints]\nconfigRelease=" + platform.baseUrl() + "\nstatisticsRelease=" + platform.baseUrl()
                         + "\n[Signing]\nreleaseSecret=s\nrawAid=aid\n");
    // Taken before the start; the written success time must lie between this and the time the file
    // changed.
    const qint64 started = QDateTime::currentSecsSinceEpoch();
    QVERIFY(process.start());
    QVERIFY2(process.waitUntilRunning(), process.output().constData());

    // The point goes out at the first look after the configuration, a minute after the start.
    const auto posts = [&platform] {
        int count = 0;
        for (const HttpTestRequest &request : platform.requests())
            count += request.method == "POST";
        return count;
    };
    // Waits for the first point, up to two minutes, because it goes out only after the
    // configuration minute.
    QTRY_VERIFY_WITH_TIMEOUT(posts() == 1, 120000);
    QCOMPARE(platform.requests().first().target, QByteArray("/resource/pcclient/channel.json"));
    const HttpTestRequest point = platform.requests().last();
    const QByteArray base64 = point.body.mid(6, point.body.size() - 12);
    const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromBase64(base64)).object();
    QCOMPARE(record.value("e").toObject(), (QJsonObject{{"chan_code", "e2e-chan"}}));

    QByteArray after;
    // Polls until the service has written the file after the success.
    QTRY_VERIFY_WITH_TIMEOUT((after = readFile(configPath)) != before, 10000);
    const qint64 finished = QDateTime::currentSecsSinceEpoch();
    const QList<QByteArray> beforeLines = before.split('\n');
    const QList<QByteArray> afterLines = after.split('\n');
    QCOMPARE(afterLines.size(), beforeLines.size());
    for (int i = 0; i < beforeLines.size(); ++i) {
        if (beforeLines.at(i).startsWith("last_success_time=")) {
            QVERIFY(afterLines.at(i).startsWith("last_success_time="));
            // mid(18) skips the 18 characters of "last_success_time=".
            const QDateTime time = QDateTime::fromString(QString::fromUtf8(afterLines.at(i).mid(18)), s_format);
            QVERIFY2(time.isValid(), afterLines.at(i).constData());
            QVERIFY(time.toSecsSinceEpoch() >= started && time.toSecsSinceEpoch() <= finished);
        } else {
            QCOMPARE(afterLines.at(i), beforeLines.at(i));
        }
    }

    // The thread now sleeps until a week after the success; SIGTERM ends the service at once.
    stopsAtOnce(process);
    if (QTest::currentTestFailed())
        return;
    // The service sent no second point before it stopped.
    QCOMPARE(posts(), 1);
}

void tst_ChanPointThread::serviceExitsAtOnceOnSigtermWhileTheThreadSleeps()
{
    QTemporaryDir appDir;
    QVERIFY(appDir.isValid());
    const QString service = appDir.filePath(QStringLiteral("zv_service"));
    QVERIFY(QFile::copy(ServiceProcess::executable(), service));
    QVERIFY(writeFile(appDir.filePath("config.ini"), "[ChanInfo]\nchan_code=c\nlast_success_time=2020-01-02 03:04:05\n"));

    // The configuration never arrives: the thread asks and sleeps a minute.
    HttpTestServer platform;
    // Every request gets a 404, so the configuration never arrives.
    platform.setResponse(404, "{}");
    QVERIFY(platform.start());

    ServiceProcess process;
    process.setExecutable(service);
    process.setDeployIni("[Endpoints]\nconfigRelease=" + platform.baseUrl() + "\n");
    QVERIFY(process.start());
    QVERIFY2(process.waitUntilRunning(), process.output().constData());
    // One request shows that the thread has started and has entered its minute-long sleep.
    QTRY_COMPARE_WITH_TIMEOUT(platform.requests().size(), 1, 30000);
    stopsAtOnce(process);
}

QTEST_GUILESS_MAIN(tst_ChanPointThread)
#include "tst_chanpointthread.moc"
