/*
 * Tests the CVbyteP2P SDK end to end. Each test starts a StreamOrigin serving an OriginReply and
 * plays its URL through a Recorder. It waits for the local URL in the first callback and reads the
 * stream from it with a StreamPlayer. Recorder stores every event and error callback with the
 * thread it ran on. Callbacks arrive on SDK threads, so the list sits behind a mutex and tests
 * poll it with QTRY waits. init loads the SDK before every test function; cleanup unloads it and
 * requires that no instance remains. The cases cover URL checks, origin answers, TLS, chunked
 * bodies, ends and failures, back-pressure, Unplay from a callback and the instance limit.
 */
#include "httptestserver.h"
#include "streamorigin.h"

#include <cvbytep2p.h>

#include <QtTest>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Call
{
    // True when the SDK called the error callback, false for the event callback.
    bool error = false;
    int code = 0;
    QByteArray text;
    // Thread the callback ran on, compared with the test's thread and between calls.
    std::thread::id thread;
};

// What the SDK reported for one instance; the SDK hands it back as the instance's user data.
class Recorder
{
public:
    // As every owner must: a relay that ends calls back once more, perhaps after the test is done.
    ~Recorder()
    {
        if (m_id > 0)
            CVbyteP2P::Unplay(m_id);
    }
    int play(const QString &url)
    {
        // The Recorder itself is the user data that record() gets back from the id; the SDK
        // returns -1 when it refuses the instance, and the destructor then unplays nothing.
        m_id = CVbyteP2P::CreateInstance(&Recorder::onEvent, &Recorder::onError, this);
        // PlayURL's result is not kept; the outcome is read from the recorded callbacks.
        CVbyteP2P::PlayURL(m_id, url.toUtf8().constData());
        return m_id;
    }
    int id() const { return m_id; }
    int count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }
    Call call(int i) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Out of range gives a default Call (error false, code 0), so tests can poll before
        // anything has arrived.
        return m_calls.value(i);
    }
    // The local URL of the first event, once it is there.
    QString localUrl() const
    {
        const Call c = call(0);
        return !c.error && c.code == CVbyteP2P::EventLocalUrl ? QString::fromLatin1(c.text) : QString();
    }
    // Optional hook, run on the SDK's thread for each callback after it has been stored.
    std::function<void(const Call &)> onCall;

private:
    static int onEvent(int code, const char *text, int id) { return record(false, code, text, id); }
    static int onError(int code, const char *text, int id) { return record(true, code, text, id); }
    static int record(bool error, int code, const char *text, int id)
    {
        // An id the SDK has already forgotten yields no user data, and the call is dropped
        // unrecorded.
        auto *self = static_cast<Recorder *>(CVbyteP2P::GetUserData(id));
        if (!self)
            return 0;
        const Call c{error, code, QByteArray(text), std::this_thread::get_id()};
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_calls.append(c);
        }
        // The hook runs after m_mutex is released, so it may call count() or call() on the same
        // Recorder without locking the non-recursive mutex twice.
        if (self->onCall)
            self->onCall(c);
        return 0;
    }

    int m_id = -1;
    mutable std::mutex m_mutex;
    QVector<Call> m_calls;
};

// Sixty seconds for each QTRY wait on work done by SDK threads.
constexpr int kTimeout = 60000;

// A non-blocking TCP connection to 127.0.0.1:port, or -1.
int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally returns EINPROGRESS; the fd is returned while the connection
    // may still be pending, and waitReady with POLLOUT tells when it is up.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool waitReady(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    // True only when poll returns for this fd within the timeout with one of the requested events
    // set; a timeout or an error gives false.
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & events);
}

// Instances that have been unplayed, and callbacks that still arrived for one of them.
std::mutex s_unplayedMutex;
std::set<int> s_unplayed;
int s_lateCalls = 0;

// Callback for instances that have no Recorder: it counts calls for ids already put into
// s_unplayed, that is, calls made after Unplay returned for them.
int countLateCall(int, const char *, int id)
{
    std::lock_guard<std::mutex> lock(s_unplayedMutex);
    if (s_unplayed.count(id))
        ++s_lateCalls;
    return 0;
}

} // namespace

// Lets OriginReply travel in QTest data columns.
Q_DECLARE_METATYPE(OriginReply)

class tst_CVbyteP2P : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void rejectsUrlsItCannotPlay_data();
    void rejectsUrlsItCannotPlay();
    void reportsOriginErrorStatus_data();
    void reportsOriginErrorStatus();
    void followsRedirect();
    void servesOnlyItsOwnPath();
    void verifiesOriginCertificate_data();
    void verifiesOriginCertificate();
    void decodesChunkedBody();
    void relayEndIsReported_data();
    void relayEndIsReported();
    void reportsBrokenStream_data();
    void reportsBrokenStream();
    void slowPlayerHoldsBackOrigin();
    void dribblingConnectionsDoNotKeepThePlayerOut();
    void unplayFromOwnCallback();
    void unplayFromOwnCallbackWithoutARelayThread();
    void playsOneAfterAnother();
    void instanceLimitAndUnload();
    void failedPlaysLeaveTheLimit();
};

void tst_CVbyteP2P::init()
{
    // Runs before every test function, so each one starts with a freshly loaded SDK.
    QVERIFY(CVbyteP2P::LoadAndInit("/tmp/"));
    CVbyteP2P::DisableDebug();
}

void tst_CVbyteP2P::cleanup()
{
    // After every test, whatever the test left running is stopped, and no instance may still be
    // counted.
    CVbyteP2P::Unload();
    QCOMPARE(CVbyteP2P::GetInstanceCount(), 0);
}

void tst_CVbyteP2P::rejectsUrlsItCannotPlay_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("code");
    // An empty URL has a code of its own; other schemes are unsupported, while bad http syntax,
    // ports outside 1 to 65535 and user info are malformed.
    QTest::newRow("empty") << QString() << int(CVbyteP2P::PlayUrlEmpty);
    QTest::newRow("ftp") << "ftp://127.0.0.1/live.flv" << int(CVbyteP2P::PlayUrlUnsupported);
    QTest::newRow("rtmp") << "rtmp://127.0.0.1/live/room" << int(CVbyteP2P::PlayUrlUnsupported);
    QTest::newRow("no scheme") << "127.0.0.1/live.flv" << int(CVbyteP2P::PlayUrlMalformed);
    QTest::newRow("no host") << "http:///live.flv" << int(CVbyteP2P::PlayUrlMalformed);
    QTest::newRow("port 0") << "http://127.0.0.1:0/live.flv" << int(CVbyteP2P::PlayUrlMalformed);
    QTest::newRow("port too large") << "http://127.0.0.1:65536/x" << int(CVbyteP2P::PlayUrlMalformed);
    QTest::newRow("user part") << "http://user:pw@127.0.0.1/x" << int(CVbyteP2P::PlayUrlMalformed);
    QTest::newRow("space in host") << "http://bad host/x" << int(CVbyteP2P::PlayUrlMalformed);
}

void tst_CVbyteP2P::rejectsUrlsItCannotPlay()
{
    QFETCH(QString, url);
    QFETCH(int, code);
    Recorder recorder;
    // An id is returned even for a URL that will be rejected; the rejection comes afterwards as a
    // callback.
    QVERIFY(recorder.play(url) > 0);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, kTimeout);
    const Call c = recorder.call(0);
    QVERIFY(c.error);
    QCOMPARE(c.code, code);
    QVERIFY(!c.text.isEmpty());
    // The rejection has to arrive on an SDK thread, not on the test's thread inside PlayURL.
    QVERIFY(c.thread != std::this_thread::get_id());
}

void tst_CVbyteP2P::reportsOriginErrorStatus_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("404") << 404;
    QTest::newRow("503") << 503;
    // A redirect with no Location header is treated like any other error status.
    QTest::newRow("302 without location") << 302;
}

void tst_CVbyteP2P::reportsOriginErrorStatus()
{
    QFETCH(int, status);
    OriginReply reply;
    reply.status = status;
    reply.length = 100;
    StreamOrigin origin(reply);
    Recorder recorder;
    recorder.play(origin.url());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, kTimeout);
    const Call c = recorder.call(0);
    // A bad origin status comes through the event callback, not the error callback, and its text
    // carries the status number.
    QVERIFY(!c.error);
    QCOMPARE(c.code, int(CVbyteP2P::EventOriginFailed));
    QCOMPARE(c.text, "origin answered HTTP " + QByteArray::number(status));
}

void tst_CVbyteP2P::followsRedirect()
{
    OriginReply target;
    target.length = 3 * 1024 * 1024;
    StreamOrigin origin(target);
    OriginReply redirect;
    redirect.status = 302;
    // The redirect leads to a second origin with a path and a query, so lastTarget() shows that
    // both were requested as given.
    redirect.location = origin.url(QStringLiteral("/cdn/room.flv?sign=1")).toLatin1();
    StreamOrigin front(redirect);

    Recorder recorder;
    recorder.play(front.url());
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.localUrl().isEmpty(), kTimeout);
    QCOMPARE(origin.lastTarget(), QByteArray("/cdn/room.flv?sign=1"));
    StreamPlayer player;
    QVERIFY(player.open(recorder.localUrl()));
    QCOMPARE(player.readStreamToEnd(), qint64(target.length));
}

// Another local user may find the port, but not the path: only the exact path gets the stream.
void tst_CVbyteP2P::servesOnlyItsOwnPath()
{
    OriginReply reply;
    reply.length = 1024 * 1024;
    StreamOrigin origin(reply);
    Recorder recorder;
    recorder.play(origin.url());
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.localUrl().isEmpty(), kTimeout);
    const QUrl local(recorder.localUrl());
    // The local path without its leading slash is the token that only the owner is told.
    const QString token = local.path().mid(1);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(local.port());

    for (const QString &path : QStringList{QStringLiteral("/"), QStringLiteral("/live/room.flv"), "/" + token + "x",
                                "/" + token.chopped(1), "/x/../" + token, "/" + token.toUpper()}) {
        StreamPlayer probe;
        QVERIFY2(probe.open(base + path), qPrintable(path));
        QCOMPARE(probe.status(), 404);
    }
    StreamPlayer post;
    // The right path with the wrong method gets 405 rather than the stream.
    QVERIFY(post.open(local.toString(), "POST"));
    QCOMPARE(post.status(), 405);

    StreamPlayer player;
    QVERIFY(player.open(local.toString()));
    QCOMPARE(player.status(), 200);
    QCOMPARE(player.readStreamToEnd(), qint64(reply.length));

    // The stream has its player: the port no longer accepts anyone.
    StreamPlayer late;
    // One player per instance: once it is being served, a new connection fails.
    QVERIFY(!late.open(local.toString()));
}

void tst_CVbyteP2P::verifiesOriginCertificate_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("failure");
    QTest::newRow("trusted") << true << "127.0.0.1" << QByteArray();
    QTest::newRow("issuer not trusted") << false << "127.0.0.1" << QByteArray("unable to get local issuer certificate");
    QTest::newRow("trusted, other host name") << true << "localhost" << QByteArray("hostname mismatch");
}

void tst_CVbyteP2P::verifiesOriginCertificate()
{
    QFETCH(bool, trusted);
    QFETCH(QString, host);
    QFETCH(QByteArray, failure);
    QTemporaryDir dir;
    HttpTestTls tls;
    QString error;
    QVERIFY2(createHttpTestTls(dir.path(), &tls, &error), qPrintable(error));
    // OpenSSL's default trust store: our authority only, or a file without it.
    const QString empty = dir.filePath(QStringLiteral("empty.pem"));
    QFile(empty).open(QIODevice::WriteOnly);
    qputenv("SSL_CERT_FILE", (trusted ? tls.caCertificateFile : empty).toLocal8Bit());
    // Both variables replace OpenSSL's system defaults, so trust comes only from the chosen file.
    qputenv("SSL_CERT_DIR", dir.filePath(QStringLiteral("none")).toLocal8Bit());

    OriginReply reply;
    // An odd length, 4 MiB + 7, so the byte count relayed has to be exact.
    reply.length = 4 * 1024 * 1024 + 7;
    StreamOrigin origin(reply, tls.serverCertificateFile, tls.serverKeyFile);
    Recorder recorder;
    // In the "localhost" row the authority is still trusted, but the URL's host no longer matches
    // the certificate.
    recorder.play(origin.url().replace(QLatin1String("127.0.0.1"), host));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.count() >= 1, kTimeout);
    const Call c = recorder.call(0);
    if (failure.isEmpty()) {
        QCOMPARE(c.code, int(CVbyteP2P::EventLocalUrl));
        StreamPlayer player;
        QVERIFY(player.open(recorder.localUrl()));
        QCOMPARE(player.readStreamToEnd(), qint64(reply.length));
    } else {
        QCOMPARE(c.code, int(CVbyteP2P::EventOriginFailed));
        QVERIFY2(c.text.contains(failure), c.text.constData());
        // A failed check means no stream byte ever left the origin.
        QCOMPARE(origin.bytesSent(), quint64(0));
    }
    // Restores the normal trust store for the tests that follow.
    qunsetenv("SSL_CERT_FILE");
    qunsetenv("SSL_CERT_DIR");
}

void tst_CVbyteP2P::decodesChunkedBody()
{
    OriginReply reply;
    reply.chunked = true;
    reply.length = 8 * 1024 * 1024 + 3;
    StreamOrigin origin(reply);
    Recorder recorder;
    recorder.play(origin.url());
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.localUrl().isEmpty(), kTimeout);
    StreamPlayer player;
    QVERIFY(player.open(recorder.localUrl()));
    // From a chunked origin the relay answers without Content-Length, yet the player still gets
    // exactly the 8 MiB + 3 decoded bytes.
    QCOMPARE(player.header("Content-Length"), QByteArray());
    QCOMPARE(player.readStreamToEnd(), qint64(reply.length));
    // After the body ends, the second callback is the relay's end.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 2, kTimeout);
    QCOMPARE(recorder.call(1).code, int(CVbyteP2P::EventRelayEnded));
}

void tst_CVbyteP2P::relayEndIsReported_data()
{
    QTest::addColumn<OriginReply>("reply");
    QTest::addColumn<qint64>("playerReads"); // bytes before the player leaves; -1: to the end

    OriginReply announced;
    announced.length = 5 * 1024 * 1024 + 1;
    QTest::newRow("length announced") << announced << qint64(-1);
    OriginReply untilClose = announced;
    // The same 5 MiB + 1 body, but its end shows only when the origin closes.
    untilClose.announceLength = false;
    QTest::newRow("until the origin closes") << untilClose << qint64(-1);
    OriginReply empty;
    QTest::newRow("empty body") << empty << qint64(-1);
    OriginReply endless;
    endless.endless = true;
    // An endless origin: here the end comes from the player closing after 1 MiB.
    QTest::newRow("player leaves") << endless << qint64(1024 * 1024);
}

// A relay that ends without a failure says so as its last callback, from its own thread; the SDK
// then frees the instance by itself.
void tst_CVbyteP2P::relayEndIsReported()
{
    QFETCH(OriginReply, reply);
    QFETCH(qint64, playerReads);
    StreamOrigin origin(reply);
    Recorder recorder;
    const int id = recorder.play(origin.url());
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.localUrl().isEmpty(), kTimeout);
    {
        // The player is destroyed at the end of this block, which ends the relay in the "player
        // leaves" row.
        StreamPlayer player;
        QVERIFY(player.open(recorder.localUrl()));
        if (playerReads < 0) {
            QCOMPARE(player.readStreamToEnd(), qint64(reply.length));
        } else {
            char buf[64 * 1024];
            for (qint64 got = 0; got < playerReads;) {
                const qint64 n = player.read(buf, sizeof buf);
                QVERIFY(n > 0);
                got += n;
            }
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 2, kTimeout);
    const Call end = recorder.call(1);
    QVERIFY(!end.error);
    QCOMPARE(end.code, int(CVbyteP2P::EventRelayEnded));
    // The end comes from the same thread that reported the local URL.
    QVERIFY(end.thread == recorder.call(0).thread);
    // The SDK drops the instance by itself, without any Unplay; this is polled, because it need
    // not have happened by the time of the callback.
    QTRY_VERIFY_WITH_TIMEOUT(CVbyteP2P::GetUserData(id) == nullptr, kTimeout);
    QCOMPARE(CVbyteP2P::GetInstanceCount(), 0);
    CVbyteP2P::Unplay(id); // nothing left to stop
    // Unplaying a forgotten id adds no callback.
    QCOMPARE(recorder.count(), 2);
}

void tst_CVbyteP2P::reportsBrokenStream_data()
{
    QTest::addColumn<OriginReply>("reply");
    QTest::addColumn<int>("code");
    QTest::addColumn<qint64>("delivered");

    OriginReply shortBody;
    shortBody.length = 8 * 1024 * 1024;
    shortBody.cutAfter = 3 * 1024 * 1024;
    // 8 MiB announced and the connection cut at 3 MiB: all 3 MiB reach the player, then
    // StreamTruncated follows.
    QTest::newRow("shorter than announced") << shortBody << int(CVbyteP2P::StreamTruncated) << qint64(shortBody.cutAfter);

    OriginReply cutChunks = shortBody;
    cutChunks.chunked = true;
    // The chunked variant; how many bytes get through is not checked.
    QTest::newRow("chunks without their end") << cutChunks << int(CVbyteP2P::StreamTruncated) << qint64(-1);

    OriginReply badChunk;
    badChunk.chunked = true;
    // One valid chunk, then "zz" where the next chunk size should be.
    badChunk.rawBody = QByteArrayLiteral("5\r\nhello\r\nzz\r\nmore\r\n");
    QTest::newRow("chunk size not hex") << badChunk << int(CVbyteP2P::StreamBadChunk) << qint64(-1);
}

void tst_CVbyteP2P::reportsBrokenStream()
{
    QFETCH(OriginReply, reply);
    QFETCH(int, code);
    QFETCH(qint64, delivered);
    StreamOrigin origin(reply);
    Recorder recorder;
    recorder.play(origin.url());
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.localUrl().isEmpty(), kTimeout);
    StreamPlayer player;
    QVERIFY(player.open(recorder.localUrl()));
    const qint64 got = player.readStreamToEnd();
    if (delivered >= 0)
        QCOMPARE(got, delivered); // everything that arrived was passed on, then the player's stream ends
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 2, kTimeout);
    const Call c = recorder.call(1);
    // A failure arrives through the error callback, second after the local URL.
    QVERIFY(c.error);
    QCOMPARE(c.code, code);
}

// A player that does not read stalls the origin: the relay reads no further than it can pass on.
void tst_CVbyteP2P::slowPlayerHoldsBackOrigin()
{
    OriginReply reply;
    reply.endless = true;
    StreamOrigin origin(reply);
    Recorder recorder;
    recorder.play(origin.url());
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.localUrl().isEmpty(), kTimeout);
    StreamPlayer player;
    QVERIFY(player.open(recorder.localUrl()));

    // The origin's writer blocks once the relay stops reading; by then fewer than 48 MiB may have
    // left it.
    QTRY_VERIFY_WITH_TIMEOUT(origin.writerBlocked() && origin.bytesSent() > 0, kTimeout);
    const quint64 held = origin.bytesSent();
    QVERIFY2(held < 48ull * 1024 * 1024, QByteArray::number(held).constData());

    // Reading on lets the origin go on, and the bytes still arrive in order.
    QByteArray buf(256 * 1024, Qt::Uninitialized);
    QByteArray expected(buf.size(), Qt::Uninitialized);
    quint64 offset = 0;
    // Reads up to 32 MiB beyond the held mark, checking each read against fillStream at its
    // offset, so a gap or a reordering fails.
    while (offset < held + 32ull * 1024 * 1024) {
        const qint64 n = player.read(buf.data(), size_t(buf.size()));
        QVERIFY(n > 0);
        fillStream(offset, expected.data(), size_t(n));
        QVERIFY(memcmp(buf.constData(), expected.constData(), size_t(n)) == 0);
        offset += quint64(n);
    }
    QVERIFY(origin.bytesSent() > held);
    // Only the local URL was reported: no end and no error while the stream runs.
    QCOMPARE(recorder.count(), 1);
}

// Local programs that connect to the player port and send a byte now and then: the player, which
// sends its request at once, is still served without waiting for them.
void tst_CVbyteP2P::dribblingConnectionsDoNotKeepThePlayerOut()
{
    OriginReply reply;
    reply.endless = true;
    StreamOrigin origin(reply);
    Recorder recorder;
    recorder.play(origin.url());
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.localUrl().isEmpty(), kTimeout);
    const QUrl local(recorder.localUrl());

    std::vector<int> dribblers;
    // 200 connections are open before the player arrives, each with a request that never finishes.
    for (int i = 0; i < 200; ++i) {
        const int fd = connectLoopback(local.port());
        QVERIFY(fd >= 0);
        dribblers.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        const char request[] = "GET /not-the-token HTTP/1.1\r\nX-Slow: ";
        for (size_t i = 0; !stop && i < 600; ++i) {
            for (int fd : dribblers)
                ::send(fd, request + std::min(i, sizeof request - 2), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            QThread::msleep(50);
        }
    });
    QThread::msleep(300); // the dribblers are in before the player

    QElapsedTimer elapsed;
    elapsed.start();
    const int player = connectLoopback(local.port());
    QVERIFY(player >= 0);
    bool connected = waitReady(player, POLLOUT, 5000);
    const QByteArray request = "GET " + local.path().toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    connected = connected && ::send(player, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size();
    char first[12] = {};
    // The 5 s budget covers connect, send and answer: the wait for the answer gets whatever is
    // left, and never less than zero.
    const bool answered = connected && waitReady(player, POLLIN, std::max(0, 5000 - int(elapsed.elapsed())))
        && ::recv(player, first, sizeof first, 0) > 0;
    const qint64 waited = elapsed.elapsed();

    // The dribbler is stopped and joined before any check, since returning from a failed check
    // with the thread still joinable would end the process.
    stop = true;
    dribble.join();
    ::close(player);
    for (int fd : dribblers)
        ::close(fd);
    QVERIFY2(answered, qPrintable(QStringLiteral("no answer after %1 ms").arg(waited)));
    // The first 12 bytes have to be a 200 status line.
    QCOMPARE(QByteArray(first, 12), QByteArray("HTTP/1.1 200"));
}

void tst_CVbyteP2P::unplayFromOwnCallback()
{
    OriginReply reply;
    reply.endless = true;
    StreamOrigin origin(reply);
    Recorder recorder;
    // Stops the instance from inside its own first callback, on the SDK's thread.
    recorder.onCall = [&recorder](const Call &) { CVbyteP2P::Unplay(recorder.id()); };
    recorder.play(origin.url());
    QTRY_COMPARE_WITH_TIMEOUT(CVbyteP2P::GetInstanceCount(), 0, kTimeout);
    // Only the local URL arrived: Unplay from within the callback returned, and no end followed
    // it.
    QCOMPARE(recorder.count(), 1);
    QVERIFY(CVbyteP2P::GetUserData(recorder.id()) == nullptr);
}

// When no relay thread can start, the failure is called back on the thread of PlayURL: an Unplay
// from that callback returns, as it does from a relay's. The test runs itself again with the
// preloaded library that makes every std::thread fail to start.
void tst_CVbyteP2P::unplayFromOwnCallbackWithoutARelayThread()
{
    // Parent run: starts this binary again for this one test function, with THREAD_FAIL_SHIM
    // preloaded and the marker variable set, and checks only how the child exits.
    if (!qEnvironmentVariableIsSet("ZV_TEST_FAIL_THREADS")) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(THREAD_FAIL_SHIM));
        environment.insert(QStringLiteral("ZV_TEST_FAIL_THREADS"), QStringLiteral("std::thread"));
        QByteArray asanOptions = qgetenv("ASAN_OPTIONS");
        // ASan otherwise refuses to start when another library is preloaded ahead of its runtime.
        asanOptions += QByteArray(asanOptions.isEmpty() ? "" : ":") + "verify_asan_link_order=0";
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QString::fromLatin1(asanOptions));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(QTest::currentTestFunction())});
        // A child that hangs is killed after 30 s, and its merged output becomes the failure
        // message.
        const bool finished = child.waitForFinished(30000);
        if (!finished) {
            child.kill();
            child.waitForFinished();
        }
        const QByteArray output = child.readAll();
        QVERIFY2(finished, output.constData());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
        return;
    }

    Recorder recorder;
    recorder.onCall = [&recorder](const Call &) { CVbyteP2P::Unplay(recorder.id()); };
    // No relay thread can start, so the failure is called back before PlayURL returns, which is
    // why count() is already 1 on the next line.
    QVERIFY(recorder.play(QStringLiteral("http://127.0.0.1:1/")) > 0);
    QCOMPARE(recorder.count(), 1);
    QCOMPARE(recorder.call(0).code, int(CVbyteP2P::EventOriginFailed));
    QVERIFY2(recorder.call(0).text.startsWith("cannot start a relay thread: "), recorder.call(0).text.constData());
    // On the test's own thread, from within PlayURL.
    QVERIFY(recorder.call(0).thread == std::this_thread::get_id());
    QCOMPARE(CVbyteP2P::GetInstanceCount(), 0);
    QVERIFY(CVbyteP2P::GetUserData(recorder.id()) == nullptr);
}

// Relay threads serve one play after another: each play still reports on a thread of the SDK's own,
// and Unplay still waits for its relay, also when the relay has not begun yet.
void tst_CVbyteP2P::playsOneAfterAnother()
{
    OriginReply reply;
    reply.endless = true;
    StreamOrigin origin(reply);
    for (int i = 0; i < 50; ++i) {
        Recorder rejected;
        // With an empty URL the rejection still has to come on an SDK thread.
        rejected.play(QString());
        QTRY_COMPARE_WITH_TIMEOUT(rejected.count(), 1, kTimeout);
        QVERIFY(rejected.call(0).thread != std::this_thread::get_id());
        CVbyteP2P::Unplay(rejected.id());

        // No Recorder and no user data: countLateCall counts any call for this id once the id is
        // in s_unplayed.
        const int id = CVbyteP2P::CreateInstance(&countLateCall, &countLateCall, nullptr);
        // Odd rounds use an empty URL, even rounds the live origin; PlayURL accepts both, and
        // Unplay follows at once, possibly before the relay has begun.
        QVERIFY(CVbyteP2P::PlayURL(id, i % 2 ? "" : origin.url().toUtf8().constData()));
        CVbyteP2P::Unplay(id);
        std::lock_guard<std::mutex> lock(s_unplayedMutex);
        // The id is recorded only after Unplay returned, so every call counted came after it.
        s_unplayed.insert(id);
    }

    Recorder recorder;
    recorder.play(origin.url());
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.localUrl().isEmpty(), kTimeout);
    QVERIFY(recorder.call(0).thread != std::this_thread::get_id());
    StreamPlayer player;
    QVERIFY(player.open(recorder.localUrl()));
    char buf[64 * 1024];
    QVERIFY(player.read(buf, sizeof buf) > 0);
    // Stopped while the player is reading: the player's stream has to end with 0 within 10 s, and
    // no end callback is added.
    CVbyteP2P::Unplay(recorder.id());
    qint64 n = 0;
    while ((n = player.read(buf, sizeof buf, 10000)) > 0) {
    }
    QCOMPARE(n, qint64(0));
    QCOMPARE(recorder.count(), 1);

    // Unplay before any player came: the port is closed when it returns.
    Recorder unattached;
    unattached.play(origin.url());
    QTRY_VERIFY_WITH_TIMEOUT(!unattached.localUrl().isEmpty(), kTimeout);
    CVbyteP2P::Unplay(unattached.id());
    StreamPlayer tooLate;
    QVERIFY(!tooLate.open(unattached.localUrl()));

    std::lock_guard<std::mutex> lock(s_unplayedMutex);
    // None of the 50 unplayed instances called back after its Unplay.
    QCOMPARE(s_lateCalls, 0);
}

void tst_CVbyteP2P::instanceLimitAndUnload()
{
    // Two instances at most: the third play gets -1, and its Recorder then unplays nothing.
    CVbyteP2P::SetMaxInstanceCount(2);
    OriginReply reply;
    reply.endless = true;
    StreamOrigin first(reply);
    StreamOrigin second(reply);
    Recorder a;
    Recorder b;
    Recorder c;
    QVERIFY(a.play(first.url()) > 0);
    // Each new instance gets a larger id.
    QVERIFY(b.play(second.url()) > a.id());
    QCOMPARE(c.play(first.url()), -1);
    QCOMPARE(CVbyteP2P::GetInstanceCount(), 2);
    QVERIFY(!CVbyteP2P::PlayURL(a.id(), "http://127.0.0.1:1/")); // already playing

    QTRY_VERIFY_WITH_TIMEOUT(!a.localUrl().isEmpty() && !b.localUrl().isEmpty(), kTimeout);
    StreamPlayer playerA;
    StreamPlayer playerB;
    QVERIFY(playerA.open(a.localUrl()));
    QVERIFY(playerB.open(b.localUrl()));

    // Unload stops both instances: each player sees its stream end with 0 rather than a read
    // error, and no callback is added.
    CVbyteP2P::Unload();
    QCOMPARE(CVbyteP2P::GetInstanceCount(), 0);
    QVERIFY(CVbyteP2P::GetUserData(a.id()) == nullptr);
    for (StreamPlayer *player : {&playerA, &playerB}) {
        char buf[256 * 1024];
        qint64 n = 0;
        while ((n = player->read(buf, sizeof buf, 10000)) > 0) {
        }
        QCOMPARE(n, qint64(0));
    }
    QCOMPARE(a.count(), 1);
    QCOMPARE(b.count(), 1);
    QCOMPARE(CVbyteP2P::CreateInstance(nullptr, nullptr, nullptr), -1); // unloaded
}

// A playback that has failed takes no place under the limit, although its owner has not handled
// the failure yet; once its relay is over the SDK forgets it, with no end reported after the failure.
void tst_CVbyteP2P::failedPlaysLeaveTheLimit()
{
    CVbyteP2P::SetMaxInstanceCount(2);
    // Two plays that fail because their URL is empty.
    Recorder failed[2];
    for (Recorder &r : failed)
        QVERIFY(r.play(QString()) > 0);
    QTRY_VERIFY_WITH_TIMEOUT(failed[0].count() == 1 && failed[1].count() == 1, kTimeout);
    QCOMPARE(failed[0].call(0).code, int(CVbyteP2P::PlayUrlEmpty));
    // Once their failures are reported the failed plays no longer count, although their Recorders
    // still hold the ids.
    QCOMPARE(CVbyteP2P::GetInstanceCount(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(CVbyteP2P::GetUserData(failed[0].id()) == nullptr, kTimeout);

    OriginReply reply;
    reply.endless = true;
    StreamOrigin origin(reply);
    Recorder live[3];
    QVERIFY(live[0].play(origin.url()) > 0);
    QVERIFY(live[1].play(origin.url()) > 0);
    // The limit is reached by two plays that are still waiting for the origin.
    QCOMPARE(live[2].play(origin.url()), -1);
    QCOMPARE(CVbyteP2P::GetInstanceCount(), 2);

    // Waiting for the origin's answer is not a failure; a stop frees the place.
    CVbyteP2P::Unplay(live[0].id());
    // Unplay freed the place at once, with no wait before the next play.
    QVERIFY(live[2].play(origin.url()) > 0);
    // The failed plays got no end callback after their failure.
    QCOMPARE(failed[0].count(), 1);
    QCOMPARE(failed[1].count(), 1);
}

QTEST_GUILESS_MAIN(tst_CVbyteP2P)
#include "tst_cvbytep2p.moc"
