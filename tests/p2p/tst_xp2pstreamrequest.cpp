/*
 * Tests Xp2pStreamRequest, which starts P2P SDK playbacks and turns callbacks arriving on SDK
 * threads into xp2pStreamCallBack or xp2pStreamEnded on the main thread. Callbacks come either
 * from the real SDK playing local origins, or from onSdkEvent/onSdkError invoked on a foreign
 * thread with chosen codes and instance ids. runHandedOverCalls then delivers what those calls
 * posted. Log output is captured into s_log and compared as text, and after each test no line may
 * contain the token secret123. The SDK is initialised once in initTestCase and closed in
 * cleanupTestCase, and init requires that no instance is left from the test before.
 */
#include "logcapture.h"
#include "streamorigin.h"
#include "xp2pstreamrequest.h"

#include <cvbytep2p.h>

#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// logLines dereferences this pointer, so logs are readable only between initTestCase and the reset
// in cleanupTestCase.
std::unique_ptr<LogCapture> s_log;

// Every entry of the logging library, as "<level> <logger> <message>".
QStringList logLines()
{
    QStringList lines;
    for (const LogCapture::Entry &entry : s_log->entries())
        lines << entry.level + QLatin1Char(' ') + entry.logger + QLatin1Char(' ') + entry.message;
    return lines;
}

// The instance id the last xp2pPlay logged.
int lastStartedId()
{
    const QStringList lines = logLines();
    // The log is scanned from the end, so the most recent start wins. The text after the prefix is
    // parsed as the id; a play that got no instance logs -1. If there is no start line at all, the
    // result is 0, which the tests reject with id > 0.
    for (int i = lines.size() - 1; i >= 0; --i) {
        if (lines.at(i).startsWith(QLatin1String("INFO xp2p xp2p start id")))
            return lines.at(i).mid(int(strlen("INFO xp2p xp2p start id"))).toInt();
    }
    return 0;
}

// A port on 127.0.0.1 where nothing listens.
int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binding gives a free loopback port; the socket is then closed without listening, so a
    // connect there is refused.
    const int port = bindToLoopback(fd);
    ::close(fd);
    return port;
}

void callFromForeignThread(bool error, int code, const QByteArray &text, int instanceId)
{
    // Joining at once keeps the call synchronous while it still runs off the main thread like an
    // SDK callback, so anything it posts is queued before runHandedOverCalls runs.
    std::thread([=] {
        if (error)
            Xp2pStreamRequest::onSdkError(code, text.constData(), instanceId);
        else
            Xp2pStreamRequest::onSdkEvent(code, text.constData(), instanceId);
    }).join();
}

// Runs the calls the SDK threads handed over to the main thread.
void runHandedOverCalls()
{
    // This delivers the events already posted to objects of the calling thread, without entering
    // an event loop.
    QCoreApplication::sendPostedEvents();
}

} // namespace

class tst_Xp2pStreamRequest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void resultCodes_data();
    void resultCodes();
    void callbacksWithoutOwnerReachNothing_data();
    void callbacksWithoutOwnerReachNothing();
    void callbackOfStoppedPlaybackDoesNotReachNextOne();
    void deletedObjectGetsNoCallbacks();
    void unPlayWithoutPlaybackDoesNothing();
    void playsThroughRelay();
    void unreachableOriginGives10010005();
    void unPlayClosesPlayerConnection();
    void playWithoutInstanceIsAnswered();

private:
    // A listening socket nobody reads from: an instance playing it waits for the origin's answer.
    int m_silentOrigin = -1;
    // The URL points at the silent origin and carries secret123, the token that cleanup searches
    // for in every log line.
    QString m_streamUrl;
};

void tst_Xp2pStreamRequest::initTestCase()
{
    s_log.reset(new LogCapture);
    Xp2pStreamRequest::xp2pSdkInit();
    QVERIFY(logLines().contains(QStringLiteral("INFO xp2p  init xp2p sdk-- ")));

    m_silentOrigin = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int port = bindToLoopback(m_silentOrigin);
    QVERIFY(port > 0);
    // The kernel accepts the SDK's connections into the backlog, but no reply ever comes, so a
    // playback here stays pending and produces no result on its own.
    QCOMPARE(::listen(m_silentOrigin, 128), 0);
    m_streamUrl = QStringLiteral("http://127.0.0.1:%1/live/room.flv?token=secret123").arg(port);
}

void tst_Xp2pStreamRequest::cleanupTestCase()
{
    Xp2pStreamRequest::xp2pSdkClose();
    const QStringList lines = logLines();
    s_log.reset();
    ::close(m_silentOrigin);
    QVERIFY(lines.contains(QStringLiteral("INFO xp2p close xp2p sdk")));
    // Every test must leave no instance: each playback is either stopped or freed by the SDK.
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 0);
}

void tst_Xp2pStreamRequest::init()
{
    s_log->clear();
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 0);
}

void tst_Xp2pStreamRequest::cleanup()
{
    for (const QString &line : logLines())
        QVERIFY2(!line.contains(QLatin1String("secret123")), qPrintable(line));
}

void tst_Xp2pStreamRequest::resultCodes_data()
{
    QTest::addColumn<bool>("error");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("emits");
    QTest::addColumn<int>("expectedCode");
    QTest::addColumn<bool>("streamIsText"); // else the requested URL
    QTest::addColumn<bool>("stops");
    // Each row drives one callback into a fresh playback of m_streamUrl. The expectations are
    // whether it emits, which code and which string it carries, whether it stops the instance, and
    // what the last log line shows.
    QTest::addColumn<QString>("logged"); // the text in a 10010001 failure line: as received, up to its path

    const QByteArray local("http://127.0.0.1:41234/0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    QTest::newRow("loopback URL") << false << 10010001 << local << true << 0 << true << false << QString();
    QTest::newRow("16 characters then more digits")
        << false << 10010001 << QByteArray("http://127.0.0.10:8080/x") << true << 0 << true << false << QString();
    QTest::newRow("upper case") << false << 10010001 << QByteArray("HTTP://127.0.0.1:41234/x") << true << 10010001
                                << false << true << QStringLiteral("HTTP://127.0.0.1:41234/...");
    QTest::newRow("localhost") << false << 10010001 << QByteArray("http://LocalHost:41234/secret?k=v") << true
                               << 10010001 << false << true << QStringLiteral("http://LocalHost:41234/...");
    QTest::newRow("empty text") << false << 10010001 << QByteArray() << true << 10010001 << false << true << QString("");
    QTest::newRow("15 characters") << false << 10010001 << QByteArray("http://127.0.0.") << true << 10010001
                                   << false << true << QStringLiteral("http://127.0.0.");
    QTest::newRow("no scheme") << false << 10010001 << QByteArray("127.0.0.1:80 Refused") << true << 10010001
                               << false << true << QStringLiteral("127.0.0.1:80 Refused");
    // The event 10010005 is reported with its own code and the requested URL, and it stops the
    // playback.
    QTest::newRow("origin failed") << false << 10010005 << QByteArray("origin answered HTTP 404") << true
                                   << 10010005 << false << true << QString();
    // Event codes outside this handling, including neighbours of the handled codes, emit nothing
    // and leave the instance running.
    for (int code : {0, -1, 10010000, 10010002, 10010004, 10010006, 10001000, 10011000})
        QTest::addRow("event %d ignored", code) << false << code << QByteArray("x") << false << 0 << false << false << QString();
    // These error codes map to -100 with the requested URL and stop the playback. The neighbours
    // 10000999, 10001003, 10010999 and 10011005, along with event codes passed as errors, are
    // ignored.
    for (int code : {10001000, 10001001, 10001002, 10011000, 10011002, 10011004})
        QTest::addRow("error %d", code) << true << code << QByteArray("broken") << true << -100 << false << true << QString();
    for (int code : {10000999, 10001003, 10010999, 10011005, 10010001, 10010005, 0, -100})
        QTest::addRow("error %d ignored", code) << true << code << QByteArray("x") << false << 0 << false << false << QString();
}

void tst_Xp2pStreamRequest::resultCodes()
{
    QFETCH(bool, error);
    QFETCH(int, code);
    QFETCH(QByteArray, text);
    QFETCH(bool, emits);
    QFETCH(int, expectedCode);
    QFETCH(bool, streamIsText);
    QFETCH(bool, stops);
    QFETCH(QString, logged);

    Xp2pStreamRequest request;
    request.setRoomId(QStringLiteral("room-7"));
    QThread *emittedOn = nullptr;
    // This records the thread the slot ran on, to check that the result reaches the main thread
    // even though the callback came from another thread.
    connect(&request, &Xp2pStreamRequest::xp2pStreamCallBack, this, [&] { emittedOn = QThread::currentThread(); });
    QSignalSpy spy(&request, SIGNAL(xp2pStreamCallBack(int, const QString &)));
    request.xp2pPlay(m_streamUrl);
    const int id = lastStartedId();
    QVERIFY(id > 0);
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 1);
    // userData maps the SDK instance id back to the object that owns the playback.
    QCOMPARE(Xp2pStreamRequest::userData(id), &request);

    callFromForeignThread(error, code, text, id);
    runHandedOverCalls();

    QCOMPARE(spy.count(), emits ? 1 : 0);
    if (emits) {
        QCOMPARE(spy.at(0).at(0).toInt(), expectedCode);
        QCOMPARE(spy.at(0).at(1).toString(), streamIsText ? QString::fromLatin1(text) : m_streamUrl);
        QCOMPARE(emittedOn, QThread::currentThread());
    }
    QCOMPARE(Xp2pStreamRequest::instanceCount(), stops ? 0 : 1);
    // A stop is visible as the log line "xp2p end <id>"; rows that do not stop must not produce
    // it.
    QCOMPARE(logLines().contains(QStringLiteral("INFO xp2p xp2p end %1").arg(id)), stops);
    QCOMPARE(request.roomId(), QStringLiteral("room-7"));

    const QStringList lines = logLines();
    const QString last = lines.last();
    if (!emits)
        QVERIFY2(last.startsWith(QLatin1String("INFO xp2p xp2p start id")), qPrintable(last));
    else if (expectedCode == 0)
        QCOMPARE(last, QStringLiteral("INFO xp2p xp2p event succeed ") + QString::fromLatin1(text.left(text.indexOf('/', 8))) + "/...");
    else if (expectedCode == -100)
        QCOMPARE(last, QStringLiteral("ERROR xp2p xp2p error failed%1%2http://127.0.0.1:%3/live/room.flv")
                           .arg(code).arg(QString::fromLatin1(text)).arg(QUrl(m_streamUrl).port()));
    else if (expectedCode == 10010001)
        QCOMPARE(last, QStringLiteral("INFO xp2p xp2p event failed 10010001%1http://127.0.0.1:%2/live/room.flv")
                           .arg(logged).arg(QUrl(m_streamUrl).port()));
    else
        QVERIFY2(last.startsWith(QStringLiteral("INFO xp2p xp2p event failed %1").arg(code)), qPrintable(last));

    // This stops rows that did not stop themselves; for the others it does nothing, as
    // unPlayWithoutPlaybackDoesNothing shows.
    request.xp2pUnPlay();
}

void tst_Xp2pStreamRequest::callbacksWithoutOwnerReachNothing_data()
{
    QTest::addColumn<int>("instanceId");
    QTest::newRow("0") << 0;
    QTest::newRow("-1") << -1;
    // -2147483647 - 1 spells INT_MIN, since the literal 2147483648 does not fit in an int.
    QTest::newRow("-2147483648") << int(-2147483647 - 1);
    QTest::newRow("no such instance") << 2147483647;
}

void tst_Xp2pStreamRequest::callbacksWithoutOwnerReachNothing()
{
    QFETCH(int, instanceId);
    Xp2pStreamRequest request;
    QSignalSpy spy(&request, SIGNAL(xp2pStreamCallBack(int, const QString &)));
    request.xp2pPlay(m_streamUrl);

    // No object owns these ids, so both callbacks are dropped at the lookup, and the request's own
    // playback keeps running.
    QCOMPARE(Xp2pStreamRequest::userData(instanceId), nullptr);
    callFromForeignThread(false, 10010005, "x", instanceId);
    callFromForeignThread(true, 10011000, "x", instanceId);
    runHandedOverCalls();

    QCOMPARE(spy.count(), 0);
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 1);
    request.xp2pUnPlay();
}

// A failure or end of the room's previous playback, still on its way when the proxy stopped it and
// started the next, must not stop the new one or report anything for the new URL.
void tst_Xp2pStreamRequest::callbackOfStoppedPlaybackDoesNotReachNextOne()
{
    Xp2pStreamRequest request;
    QSignalSpy spy(&request, SIGNAL(xp2pStreamCallBack(int, const QString &)));
    QSignalSpy ended(&request, SIGNAL(xp2pStreamEnded()));
    request.xp2pPlay(m_streamUrl);
    const int first = lastStartedId();
    // These three callbacks are posted for the first instance and stay queued across the unplay
    // and the new play; once delivered, they must find that the id no longer belongs to the
    // request.
    callFromForeignThread(false, 10010005, "origin unreachable", first);
    callFromForeignThread(false, 10010001, "http://127.0.0.1:1/old", first);
    callFromForeignThread(false, CVbyteP2P::EventRelayEnded, "relay ended", first);

    request.xp2pUnPlay();
    request.xp2pPlay(m_streamUrl);
    const int second = lastStartedId();
    // A new play gets a new instance id, so a stale callback can be told apart by its id.
    QVERIFY(second != first);
    runHandedOverCalls();

    QCOMPARE(spy.count(), 0);
    QCOMPARE(ended.count(), 0);
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 1);
    QCOMPARE(Xp2pStreamRequest::userData(second), &request);

    // A callback for the current instance still works: error 10011001 gives -100 and stops it.
    callFromForeignThread(true, 10011001, "cut", second);
    runHandedOverCalls();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), -100);
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 0);
}

// The owner deletes an object without stopping it while an SDK thread keeps calling back for its
// instance: calls already handed over and calls still arriving must not reach it.
void tst_Xp2pStreamRequest::deletedObjectGetsNoCallbacks()
{
    std::atomic<int> delivered{0};
    auto *request = new Xp2pStreamRequest;
    connect(request, &Xp2pStreamRequest::xp2pStreamCallBack, this, [&] { ++delivered; });
    request->xp2pPlay(m_streamUrl);
    const int id = lastStartedId();
    QVERIFY(id > 0);

    std::atomic<bool> running{true};
    std::atomic<int> calls{0};
    std::vector<std::thread> sdkThreads;
    for (int t = 0; t < 3; ++t) {
        // Three threads keep calling back for the same id. Every 50th turn sends a success-shaped
        // 10010001 that emits; the other calls are posted and then ignored.
        sdkThreads.emplace_back([&, t] {
            const QByteArray local = "http://127.0.0.1:9/" + QByteArray::number(t);
            for (int i = 0; running; ++i) {
                // Mostly codes that are handed over and then ignored, now and then one that emits.
                if (i % 50 == 0)
                    Xp2pStreamRequest::onSdkEvent(10010001, local.constData(), id);
                Xp2pStreamRequest::onSdkEvent(10010002, "ignored", id);
                Xp2pStreamRequest::onSdkError(10000999, "ignored", id);
                ++calls;
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    QTRY_VERIFY(delivered > 20);
    QTRY_VERIFY(calls > 1000);
    // Deleting here covers both cases: calls already posted for the object, and more than 1000
    // further calls arriving after its deletion.
    delete request; // with handed-over calls still queued
    const int deliveredAtDeletion = delivered;
    const int callsAtDeletion = calls;
    QTRY_VERIFY(calls > callsAtDeletion + 1000);
    running = false;
    for (std::thread &t : sdkThreads)
        t.join();
    runHandedOverCalls();
    // Not one posted or later call may reach the deleted object's slot.
    QCOMPARE(delivered.load(), deliveredAtDeletion);

    // A new object, perhaps at the same address, does not inherit the dead one's instance.
    Xp2pStreamRequest next;
    QSignalSpy spy(&next, SIGNAL(xp2pStreamCallBack(int, const QString &)));
    callFromForeignThread(false, 10010005, "x", id);
    runHandedOverCalls();
    QCOMPARE(spy.count(), 0);

    // The deleted object never stopped its SDK instance, so it is stopped here directly.
    CVbyteP2P::Unplay(id); // the proxy would have stopped it; the SDK still names the dead object
}

void tst_Xp2pStreamRequest::unPlayWithoutPlaybackDoesNothing()
{
    Xp2pStreamRequest request;
    // Unplaying before any play, and unplaying twice after a play, must produce exactly one end
    // line, the one for the real instance.
    request.xp2pUnPlay();
    request.xp2pPlay(m_streamUrl);
    const int id = lastStartedId();
    request.xp2pUnPlay();
    request.xp2pUnPlay();
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 0);
    QCOMPARE(logLines().filter(QStringLiteral("xp2p end ")),
             QStringList{QStringLiteral("INFO xp2p xp2p end %1").arg(id)});
}

void tst_Xp2pStreamRequest::playsThroughRelay()
{
    // The body is 64 MiB plus 12345 bytes, and it must reach the player whole through the relay.
    const quint64 size = 64ull * 1024 * 1024 + 12345;
    OriginReply reply;
    reply.length = size;
    StreamOrigin origin(reply);
    const QString url = origin.url(QStringLiteral("/live/room.flv?txSecret=secret123&txTime=1"));

    Xp2pStreamRequest request;
    request.setRoomId(QStringLiteral("1001"));
    QSignalSpy spy(&request, SIGNAL(xp2pStreamCallBack(int, const QString &)));
    QSignalSpy ended(&request, SIGNAL(xp2pStreamEnded()));
    request.xp2pPlay(url);
    const int id = lastStartedId();
    QVERIFY(spy.wait(60000));
    QCOMPARE(spy.at(0).at(0).toInt(), 0);
    const QString localUrl = spy.at(0).at(1).toString();
    // The local URL is loopback, a port and a 32-digit lowercase hex path.
    QVERIFY2(QRegularExpression(QStringLiteral("^http://127\\.0\\.0\\.1:\\d+/[0-9a-f]{32}$")).match(localUrl).hasMatch(),
             qPrintable(localUrl));
    // The origin receives the requested path and query unchanged, token included.
    QCOMPARE(origin.lastTarget(), QByteArray("/live/room.flv?txSecret=secret123&txTime=1"));

    StreamPlayer player;
    QVERIFY(player.open(localUrl));
    QCOMPARE(player.status(), 200);
    QCOMPARE(player.header("Content-Type"), QByteArray("video/x-flv"));
    QCOMPARE(player.header("Content-Length"), QByteArray::number(size));
    QCOMPARE(player.readStreamToEnd(), qint64(size));
    // Through the relay start and the whole read, the origin saw exactly one request.
    QCOMPARE(origin.requestCount(), 1);

    // The stream ended as announced: no further result, but the end, and the SDK has freed the
    // instance, so there is nothing left to stop.
    QVERIFY(ended.wait(60000));
    QCOMPARE(spy.count(), 1);
    QVERIFY(logLines().contains(QStringLiteral("INFO xp2p xp2p event ended %1").arg(id)));
    // The SDK frees the instance around the end, so the lookup is retried until it returns null.
    QTRY_COMPARE(Xp2pStreamRequest::userData(id), nullptr);
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 0);
    request.xp2pUnPlay();
    // After the SDK has ended the playback, unplaying logs no stop.
    QVERIFY(logLines().filter(QStringLiteral("xp2p end ")).isEmpty());
}

void tst_Xp2pStreamRequest::unreachableOriginGives10010005()
{
    // The port is closed, so the SDK's connection is refused. The signal carries the URL with its
    // token, while the log must still leave the token out.
    const QString url = QStringLiteral("http://127.0.0.1:%1/live/room.flv?token=secret123").arg(closedPort());
    Xp2pStreamRequest request;
    QSignalSpy spy(&request, SIGNAL(xp2pStreamCallBack(int, const QString &)));
    request.xp2pPlay(url);
    QVERIFY(spy.wait(60000));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), 10010005);
    QCOMPARE(spy.at(0).at(1).toString(), url);
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 0);
    const QStringList failed = logLines().filter(QStringLiteral("xp2p event failed "));
    QCOMPARE(failed.size(), 1);
    QVERIFY2(failed.first().contains(QLatin1String("Connection refused")), qPrintable(failed.first()));
}

void tst_Xp2pStreamRequest::unPlayClosesPlayerConnection()
{
    OriginReply reply;
    // The endless reply never finishes, so the player's connection can only end through
    // xp2pUnPlay.
    reply.endless = true;
    StreamOrigin origin(reply);
    Xp2pStreamRequest request;
    QSignalSpy spy(&request, SIGNAL(xp2pStreamCallBack(int, const QString &)));
    request.xp2pPlay(origin.url());
    QVERIFY(spy.wait(60000));
    QCOMPARE(spy.at(0).at(0).toInt(), 0);

    StreamPlayer player;
    QVERIFY(player.open(spy.at(0).at(1).toString()));
    QCOMPARE(player.status(), 200);
    char buf[64 * 1024];
    QVERIFY(player.read(buf, sizeof buf) > 0);

    request.xp2pUnPlay();
    // What was already in flight may still arrive; then the connection ends.
    qint64 n = 0;
    // Reads repeat with a 10000 ms limit until a read returns a non-positive value, and only 0, a
    // normal end, passes the check.
    while ((n = player.read(buf, sizeof buf, 10000)) > 0) {
    }
    QCOMPARE(n, qint64(0));
    runHandedOverCalls();
    // Stopping the playback adds no further result to the first one.
    QCOMPARE(spy.count(), 1);
}

// With every SDK instance in use, a play is answered with -101 once the current event is done;
// an answer whose play was replaced or stopped meanwhile is dropped.
void tst_Xp2pStreamRequest::playWithoutInstanceIsAnswered()
{
    // With no instances allowed, every play fails to get one.
    Xp2pStreamRequest::setMaxInstanceCount(0);
    Xp2pStreamRequest request;
    QSignalSpy spy(&request, SIGNAL(xp2pStreamCallBack(int, const QString &)));

    request.xp2pPlay(m_streamUrl);
    // The failed start logs id -1, and the -101 answer is only posted, so nothing has emitted
    // until the posted calls run.
    QCOMPARE(lastStartedId(), -1);
    QCOMPARE(spy.count(), 0);
    runHandedOverCalls();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0), (QVariantList{-101, m_streamUrl}));
    QVERIFY(logLines().contains(QStringLiteral("ERROR xp2p xp2p no instance for the play, answering -101")));

    // The answer to a play that was replaced is dropped; only the answer for the second URL
    // arrives.
    request.xp2pPlay(QStringLiteral("http://127.0.0.1:1/first"));
    request.xp2pUnPlay();
    request.xp2pPlay(QStringLiteral("http://127.0.0.1:1/second"));
    runHandedOverCalls();
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1), (QVariantList{-101, QStringLiteral("http://127.0.0.1:1/second")}));

    // A play stopped before its answer is delivered gets no answer at all.
    request.xp2pPlay(m_streamUrl);
    request.xp2pUnPlay();
    runHandedOverCalls();
    QCOMPARE(spy.count(), 2);

    // The limit is raised again so this play and later tests get real instances, and no -101 is
    // posted.
    Xp2pStreamRequest::setMaxInstanceCount(64);
    request.xp2pPlay(m_streamUrl);
    QVERIFY(lastStartedId() > 0);
    runHandedOverCalls();
    QCOMPARE(spy.count(), 2);
    request.xp2pUnPlay();
}

QTEST_GUILESS_MAIN(tst_Xp2pStreamRequest)
#include "tst_xp2pstreamrequest.moc"
