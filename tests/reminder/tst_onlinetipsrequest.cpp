/*
 * Tests a poller that asks an HTTP endpoint which followed room is live and announces it through
 * its own onlineTipsInfo signal and the host's. A local HttpTestServer serves that endpoint, and
 * initTestCase writes its address into the deploy ini before any poller builds a request. Tests
 * get pollers either from the process-wide getInstance or by constructing them directly. They
 * drive polls by invoking requestServer, hold replies back with deferred responses to keep
 * requests in flight, and count finished replies with ReplyCounter. cleanup deletes the current
 * instance, so every test starts without one.
 */
#include "deployini.h"
#include "httptestserver.h"
#include "logcapture.h"
#include "onlinetipsrequest.h"
#include "replycounter.h"
#include "zvserverprocesshost.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

// Every token used here; none may reach the log.
const QString s_firstToken = QStringLiteral("tokFirst-3c9e1a");
const QString s_newToken = QStringLiteral("tokNew-77d2b0f4");
const QString s_pollToken = QStringLiteral("tokPoll-51ab");
const QString s_replyToken = QStringLiteral("tokReply-e0c4");

// Builds a reply body with roomId inserted unquoted, so room("77") gives a numeric "room_id":77,
// while a string id has to be passed with its own quotes, as in room("\"1234\"").
QByteArray room(const QByteArray &roomId, const QByteArray &nick = "Nick", const QByteArray &avatar = "http://img.test/a.png",
                int error = 0)
{
    return "{\"error\":" + QByteArray::number(error) + ",\"data\":{\"room_id\":" + roomId + ",\"nickname\":\"" + nick
        + "\",\"avatar\":\"" + avatar + "\"}}";
}

QStringList tips(const QSignalSpy &spy)
{
    QStringList result;
    for (const QList<QVariant> &args : spy)
        result << args.at(0).toString() + "|" + args.at(1).toString() + "|" + args.at(2).toString();
    return result;
}

// Returns the first QTimer child, which these tests treat as the poll timer; findChild gives
// nullptr if the poller has none.
QTimer *timerOf(OnlineTipsRequest *request)
{
    return request->findChild<QTimer *>();
}

// Calls requestServer by name through the meta-object, which works on an object in this thread
// without a public C++ call and triggers one request outside the timer.
void request(OnlineTipsRequest *poller)
{
    QMetaObject::invokeMethod(poller, "requestServer");
}

} // namespace

class tst_OnlineTipsRequest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void creatingGetInstanceKeepsTheFirst();
    void updateTokenReplacesTheCurrentInstance();
    void replacedInstanceGoesOnceItsRequestsEnd_data();
    void replacedInstanceGoesOnceItsRequestsEnd();
    void tokenUpdatesLeaveOnlyTheCurrentInstance();
    void pollsOncePerPeriod();
    void secondStartRestartsThePeriod();
    void emptyTokenStartsNothing();
    void replies_data();
    void replies();
    void tokenNeverReachesTheLog();

private:
    // Held by pointer so it can be created after the server and config exist and destroyed in
    // cleanupTestCase.
    QScopedPointer<LogCapture> m_log;
    QTemporaryDir m_dir;
    HttpTestServer m_server;
    ZvServerProcessHost m_host;
};

void tst_OnlineTipsRequest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_server.start());
    // Points apiRelease at the local server; each poller request therefore lands in m_server,
    // where its target can be checked.
    QVERIFY(useDeployIni(m_dir.path(), "[Endpoints]\napiRelease=" + m_server.baseUrl().toUtf8()
                                           + "\n[Signing]\nreleaseSecret=s\nrawAid=aid\n"));
    m_log.reset(new LogCapture);
}

void tst_OnlineTipsRequest::cleanupTestCase()
{
    m_log.reset();
}

void tst_OnlineTipsRequest::init()
{
    m_server.setDeferResponses(false);
    m_server.clearRequests();
    // The default reply announces room 1234; tokenUpdatesLeaveOnlyTheCurrentInstance relies on it
    // for its only tip.
    m_server.setResponse(200, room("1234"));
}

// Each test starts without a current poller.
void tst_OnlineTipsRequest::cleanup()
{
    // Deleting nullptr does nothing, so this is harmless when a test left no instance; the check
    // shows destruction clears the stored instance.
    delete OnlineTipsRequest::getInstance();
    QCOMPARE(OnlineTipsRequest::getInstance(), nullptr);
}

void tst_OnlineTipsRequest::creatingGetInstanceKeepsTheFirst()
{
    QCOMPARE(OnlineTipsRequest::getInstance(), nullptr);

    OnlineTipsRequest *first = OnlineTipsRequest::getInstance(&m_host, s_firstToken);
    QVERIFY(first);
    ZvServerProcessHost otherHost;
    // Once an instance exists, later host and token arguments are ignored and the same pointer
    // comes back.
    QCOMPARE(OnlineTipsRequest::getInstance(&otherHost, QStringLiteral("ignored")), first);
    QCOMPARE(OnlineTipsRequest::getInstance(), first);
    // Creation alone does not start polling; only startRequest arms the timer.
    QVERIFY(!timerOf(first)->isActive());

    ReplyCounter replies(first);
    request(first);
    QTRY_COMPARE(replies.count, 1);
    // The token travels as the query string of the single request.
    QCOMPARE(m_server.requests().first().target, QByteArray("/livenc/follow2/followedRoomOpen?token=" + s_firstToken.toUtf8()));
}

void tst_OnlineTipsRequest::updateTokenReplacesTheCurrentInstance()
{
    OnlineTipsRequest *old = OnlineTipsRequest::getInstance(&m_host, s_firstToken);
    QVERIFY(old);
    QPointer<OnlineTipsRequest> oldAlive(old);
    QSignalSpy oldTips(old, &OnlineTipsRequest::onlineTipsInfo);
    QSignalSpy hostTips(&m_host, &ZvServerProcessHost::onlineTipsInfo);
    ReplyCounter oldReplies(old);

    m_server.setResponse(200, room("77"));
    request(old);
    QTRY_COMPARE(oldReplies.count, 1);

    // A request of the old instance is still on its way when the token changes.
    m_server.setResponse(200, room("88"));
    m_server.setDeferResponses(true);
    // The long period keeps the timer from firing during the test, so only the explicit request
    // calls count.
    old->startRequest(600000);
    request(old);
    QTRY_COMPARE(m_server.deferredCount(), 1);
    // The deferred request from the old instance is still unanswered at this point.
    old->updateToken(s_newToken);

    OnlineTipsRequest *current = OnlineTipsRequest::getInstance();
    QVERIFY(current && current != old);
    // Replacement stops the old timer and does not start the new one.
    QVERIFY(!timerOf(old)->isActive());
    QVERIFY(!timerOf(current)->isActive());
    QSignalSpy currentTips(current, &OnlineTipsRequest::onlineTipsInfo);
    ReplyCounter currentReplies(current);
    request(current);
    // Two deferred requests are now held: the old token's and the new token's.
    QTRY_COMPARE(m_server.deferredCount(), 2);
    QCOMPARE(m_server.requests().last().target, QByteArray("/livenc/follow2/followedRoomOpen?token=" + s_newToken.toUtf8()));
    // The old instance must survive while its reply is pending.
    QVERIFY(oldAlive);

    m_server.releaseDeferred();
    QTRY_COMPARE(currentReplies.count, 1);
    // The old instance still handles its late reply and announces 88, because it had remembered
    // 77.
    QCOMPARE(oldReplies.count, 2);
    QCOMPARE(tips(oldTips), (QStringList{"77|http://img.test/a.png|Nick", "88|http://img.test/a.png|Nick"}));
    // The new instance starts without a remembered room and announces the live room again.
    QCOMPARE(tips(currentTips), QStringList{"88|http://img.test/a.png|Nick"});
    // Both instances forward to the host, so the host sees 88 twice.
    QCOMPARE(tips(hostTips), (QStringList{"77|http://img.test/a.png|Nick", "88|http://img.test/a.png|Nick",
                                          "88|http://img.test/a.png|Nick"}));
    // Its request ended, the replaced instance goes by itself.
    QTRY_VERIFY(oldAlive.isNull());
    QCOMPARE(OnlineTipsRequest::getInstance(), current);
    // Deleting the current instance directly also clears the stored pointer.
    delete current;
    QCOMPARE(OnlineTipsRequest::getInstance(), nullptr);
}

void tst_OnlineTipsRequest::replacedInstanceGoesOnceItsRequestsEnd_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("announced");

    const QString early = "77|http://img.test/a.png|Nick";
    // The second, immediate reply always announces 77; only the deferred first reply varies.
    QTest::newRow("announcing reply") << 200 << room("88") << QStringList{early, "88|http://img.test/a.png|Nick"};
    // A body that does not parse or an HTTP 500 adds no tip, but it still ends the request.
    QTest::newRow("reply not JSON") << 200 << QByteArray("<html>busy</html>") << QStringList{early};
    QTest::newRow("HTTP error") << 500 << room("88") << QStringList{early};
}

// Two requests are out when the token changes; the replaced instance stays until the later ends.
void tst_OnlineTipsRequest::replacedInstanceGoesOnceItsRequestsEnd()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, announced);

    OnlineTipsRequest *old = OnlineTipsRequest::getInstance(&m_host, s_firstToken);
    QPointer<OnlineTipsRequest> oldAlive(old);
    QSignalSpy hostTips(&m_host, &ZvServerProcessHost::onlineTipsInfo);
    ReplyCounter oldReplies(old);

    // The deferred reply keeps the status and body set here, even though the response is changed
    // below before it is released.
    m_server.setDeferResponses(true);
    m_server.setResponse(status, body);
    request(old);
    QTRY_COMPARE(m_server.deferredCount(), 1);
    m_server.setDeferResponses(false);
    m_server.setResponse(200, room("77"));
    request(old);
    // The token changes right after the second request is sent, so both requests belong to the
    // replaced instance.
    old->updateToken(s_newToken);

    QTRY_COMPARE(oldReplies.count, 1);
    // Flushing deferred deletes twice also runs a deletion posted during the first flush; the
    // instance must still exist because the first request is pending.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(oldAlive);

    m_server.releaseDeferred();
    // Whatever the final reply was, its end lets the replaced instance delete itself.
    QTRY_VERIFY(oldAlive.isNull());
    QCOMPARE(oldReplies.count, 2);
    QCOMPARE(tips(hostTips), announced);
    QVERIFY(OnlineTipsRequest::getInstance() != nullptr);
}

// Each update leaves one current poller: the replaced ones go, one with a request out once it ends.
void tst_OnlineTipsRequest::tokenUpdatesLeaveOnlyTheCurrentInstance()
{
    OnlineTipsRequest *first = OnlineTipsRequest::getInstance(&m_host, s_firstToken);
    QSignalSpy hostTips(&m_host, &ZvServerProcessHost::onlineTipsInfo);
    m_server.setDeferResponses(true);
    first->startRequest(600000);
    // One deferred request stays open for the first instance for the rest of the loop below.
    request(first);
    QTRY_COMPARE(m_server.deferredCount(), 1);
    first->stopRequest();

    QList<QPointer<OnlineTipsRequest>> pollers{first};
    for (int i = 0; i < 1000; ++i) {
        // Each update replaces whichever instance is current at that moment, so 1000 updates
        // create 1000 successors.
        OnlineTipsRequest::getInstance()->updateToken(s_newToken + QString::number(i));
        pollers << OnlineTipsRequest::getInstance();
    }
    OnlineTipsRequest *current = pollers.last();
    const auto alive = [&pollers] {
        return int(std::count_if(pollers.cbegin(), pollers.cend(), [](const QPointer<OnlineTipsRequest> &poller) {
            return !poller.isNull();
        }));
    };
    // Replaced instances with nothing pending go away; only the first (request pending) and the
    // newest remain.
    QTRY_COMPARE(alive(), 2);
    QVERIFY(pollers.first());
    QVERIFY(!timerOf(first)->isActive());
    QVERIFY(!timerOf(current)->isActive());

    m_server.releaseDeferred();
    QTRY_COMPARE(alive(), 1);
    QCOMPARE(pollers.last().data(), current);
    QCOMPARE(OnlineTipsRequest::getInstance(), current);
    // The one tip comes from the first instance's released reply, which carries the default room
    // 1234; the current instance never sent a request.
    QCOMPARE(tips(hostTips), QStringList{"1234|http://img.test/a.png|Nick"});
}

void tst_OnlineTipsRequest::pollsOncePerPeriod()
{
    const int period = 400;
    // A directly constructed poller, separate from the getInstance one, destroyed at scope end.
    OnlineTipsRequest poller(&m_host, s_pollToken);
    QElapsedTimer clock;
    QList<qint64> arrivals;
    int timeouts = 0;
    // Timestamps each request as the server receives it; using the poller as context drops the
    // connection when the poller is destroyed.
    connect(&m_server, &HttpTestServer::requestReceived, &poller, [&] { arrivals << clock.elapsed(); });
    connect(timerOf(&poller), &QTimer::timeout, &poller, [&] { ++timeouts; });

    clock.start();
    poller.startRequest(period);
    QVERIFY(timerOf(&poller)->isActive());
    QCOMPARE(timerOf(&poller)->interval(), period);
    // A generous timeout tolerates slow machines; three arrivals are enough to check spacing.
    QTRY_VERIFY_WITH_TIMEOUT(arrivals.size() >= 3, 30000);
    poller.stopRequest();
    QVERIFY(!timerOf(&poller)->isActive());
    // On a busy machine a further period may have ended before the stop: its request is on its way.
    QTRY_COMPARE_WITH_TIMEOUT(arrivals.size(), timeouts, 30000);

    // Timers may fire a little early (coarse timers allow 5%), never a whole period early.
    QVERIFY2(arrivals.at(0) >= period * 95 / 100, qPrintable(QString::number(arrivals.at(0))));
    QVERIFY2(arrivals.at(2) >= 3 * period * 95 / 100, qPrintable(QString::number(arrivals.at(2))));
    for (const HttpTestRequest &sent : m_server.requests())
        QCOMPARE(sent.target, QByteArray("/livenc/follow2/followedRoomOpen?token=" + s_pollToken.toUtf8()));

    const int sent = arrivals.size();
    // After the stop, three full periods pass with no further timeouts or requests.
    QTest::qWait(3 * period);
    QCOMPARE(timeouts, sent);
    QCOMPARE(arrivals.size(), sent);
}

void tst_OnlineTipsRequest::secondStartRestartsThePeriod()
{
    const int period = 600;
    OnlineTipsRequest poller(&m_host, s_pollToken);
    QElapsedTimer clock;
    int timeouts = 0;
    int arrivals = 0;
    int sentBeforeRestart = -1;
    qint64 firstArrival = -1;
    connect(timerOf(&poller), &QTimer::timeout, &poller, [&] { ++timeouts; });
    connect(&m_server, &HttpTestServer::requestReceived, &poller, [&] {
        // Nothing is recorded while sentBeforeRestart is -1; after the restart, the first arrival
        // beyond the earlier count records its time since the restart.
        if (++arrivals > sentBeforeRestart && sentBeforeRestart >= 0 && firstArrival < 0)
            firstArrival = clock.elapsed();
    });

    poller.startRequest(period);
    // Half a period in, the timer has usually not fired yet.
    QTest::qWait(period / 2);
    // On a busy machine the first period may have ended already; its request does not count.
    QTRY_COMPARE_WITH_TIMEOUT(arrivals, timeouts, 30000);
    sentBeforeRestart = arrivals;
    clock.start();
    // Starting again while running restarts the period, so the next request comes a full period
    // later rather than after the remaining half.
    poller.startRequest(period);
    QTRY_VERIFY_WITH_TIMEOUT(firstArrival >= 0, 30000);
    poller.stopRequest();
    // With period 600, the first request after the restart must wait at least 570 ms.
    QVERIFY2(firstArrival >= period * 95 / 100, qPrintable(QString::number(firstArrival)));
}

void tst_OnlineTipsRequest::emptyTokenStartsNothing()
{
    OnlineTipsRequest idle(&m_host, QString());
    // With an empty token, startRequest leaves the timer idle.
    idle.startRequest(100);
    QVERIFY(!timerOf(&idle)->isActive());
}

void tst_OnlineTipsRequest::replies_data()
{
    QTest::addColumn<QList<QByteArray>>("bodies");
    QTest::addColumn<QStringList>("announced");
    // Number of "handleResponse" log lines expected: one for each reply that parses as JSON, none
    // for an array or non-JSON body.
    QTest::addColumn<int>("hookLines");

    const QString tip = "1234|http://img.test/a.png|Nick";
    QTest::newRow("room id as a number") << QList<QByteArray>{room("1234")} << QStringList{tip} << 1;
    // A quoted id, like a fractional one, is announced as 0 rather than rejected.
    QTest::newRow("room id as a string of digits") << QList<QByteArray>{room("\"1234\"")}
                                                   << QStringList{"0|http://img.test/a.png|Nick"} << 1;
    QTest::newRow("room id 12.5") << QList<QByteArray>{room("12.5")} << QStringList{"0|http://img.test/a.png|Nick"} << 1;
    // A tip missing a nickname or avatar is not announced.
    QTest::newRow("empty nickname") << QList<QByteArray>{room("1234", "")} << QStringList{} << 1;
    QTest::newRow("empty avatar") << QList<QByteArray>{room("1234", "Nick", "")} << QStringList{} << 1;
    QTest::newRow("missing nickname and avatar")
        << QList<QByteArray>{R"({"error":0,"data":{"room_id":1234}})"} << QStringList{} << 1;
    QTest::newRow("non-zero error still announced") << QList<QByteArray>{room("1234", "Nick", "http://img.test/a.png", 9)}
                                                    << QStringList{tip} << 1;
    // A JSONP wrapper around the object is accepted.
    QTest::newRow("JSONP") << QList<QByteArray>{"cb(" + room("1234") + ");"} << QStringList{tip} << 1;
    QTest::newRow("array") << QList<QByteArray>{"[1,2]"} << QStringList{} << 0;
    QTest::newRow("not JSON") << QList<QByteArray>{"<html>busy</html>"} << QStringList{} << 0;
    QTest::newRow("same room twice, another room, the first again")
        << QList<QByteArray>{room("1234"), room("1234"), room("5678", "Other", "http://img.test/b.png"), room("1234")}
        << QStringList{tip, "5678|http://img.test/b.png|Other", tip} << 4;
    QTest::newRow("an incomplete tip keeps the remembered room")
        << QList<QByteArray>{room("1234"), room("5678", ""), room("1234")} << QStringList{tip} << 3;
}

void tst_OnlineTipsRequest::replies()
{
    QFETCH(QList<QByteArray>, bodies);
    QFETCH(QStringList, announced);
    QFETCH(int, hookLines);

    OnlineTipsRequest poller(&m_host, s_replyToken);
    QSignalSpy pollerTips(&poller, &OnlineTipsRequest::onlineTipsInfo);
    QSignalSpy hostTips(&m_host, &ZvServerProcessHost::onlineTipsInfo);
    ReplyCounter replies(&poller);
    // Cleared so the counts below cover only this row's replies.
    m_log->clear();

    for (int i = 0; i < bodies.size(); ++i) {
        m_server.setResponse(200, bodies.at(i));
        request(&poller);
        // Waiting for each reply before setting the next body makes sure every request gets its
        // own body.
        QTRY_COMPARE(replies.count, i + 1);
    }
    QCOMPARE(tips(pollerTips), announced);
    QCOMPARE(tips(hostTips), announced);

    const QStringList log = m_log->lines();
    QCOMPARE(log.filter(QRegularExpression("^--------------handleResponse------------- ")).size(), hookLines);
    // Each announcement is matched by exactly one "handleResponse in" line.
    QCOMPARE(log.filter(QRegularExpression("^--------------handleResponse in------------- ")).size(), announced.size());
}

void tst_OnlineTipsRequest::tokenNeverReachesTheLog()
{
    m_log->clear();

    // Every path that knows a token: creation, start, a token update, polls and a reply.
    OnlineTipsRequest *first = OnlineTipsRequest::getInstance(&m_host, s_firstToken);
    OnlineTipsRequest::getInstance();
    first->startRequest(600000);
    first->stopRequest();
    first->updateToken(s_newToken);
    OnlineTipsRequest *current = OnlineTipsRequest::getInstance();
    // Exercises three tokens in replies: the updated one and two extra pollers built with their
    // own tokens.
    for (OnlineTipsRequest *poller : {current, new OnlineTipsRequest(&m_host, s_pollToken, current),
                                      new OnlineTipsRequest(&m_host, s_replyToken, current)}) {
        ReplyCounter replies(poller);
        request(poller);
        QTRY_COMPARE(replies.count, 1);
    }
    OnlineTipsRequest idle(&m_host, QString());
    // An empty-token start logs a token length of 0.
    idle.startRequest(100);

    const QStringList log = m_log->lines();
    // Checks both LogCapture lines and captured Qt messages for any token text.
    const QString everything = (log + m_log->qtMessages()).join('\n');
    for (const QString &token : {s_firstToken, s_newToken, s_pollToken, s_replyToken})
        QVERIFY2(!everything.contains(token), qPrintable(token));

    // The lines carry the token's length instead.
    const QByteArray firstLength = QByteArray::number(s_firstToken.size());
    const QByteArray newLength = QByteArray::number(s_newToken.size());
    const QByteArray pollLength = QByteArray::number(s_pollToken.size());
    const QByteArrayList expected{
        " token= " + firstLength,
        " getInstance token= " + firstLength,
        "--------------requestServer befor-------------m_token " + firstLength,
        "--------------requestServer befor------------- != m_token " + firstLength,
        "--------------updateToken -------------m_token " + newLength,
        "--------------requestServer-------------m_token " + newLength,
        "--------------requestServer-------------m_token " + pollLength,
        "--------------handleResponse------------- " + room("1234") + "1234Nickhttp://img.test/a.png",
        "--------------handleResponse in------------- 1234Nickhttp://img.test/a.png",
        "--------------requestServer befor-------------m_token 0"
    };
    for (const QByteArray &line : expected)
        QVERIFY2(log.contains(QString::fromUtf8(line)), line.constData());
}

// Runs the tests without a GUI application; the moc include is needed because the test class is
// declared in this file.
QTEST_GUILESS_MAIN(tst_OnlineTipsRequest)
#include "tst_onlinetipsrequest.moc"
