/*
 * Drives HttpRequest against a local HttpTestServer and checks both what reaches the wire and what
 * the request reports back. initTestCase() writes a deploy.ini with the signing secrets and raw
 * aid, selects the release environment and starts the shared server. init() clears recorded
 * requests and restores a success reply before each test. TestRequest points HttpRequest at a
 * server and can hand out fixed timestamps. It logs the response hook, handleData() and four
 * signals into one ordered list, so tests compare exact sequences. Expected auth values are
 * recomputed here with HMAC-SHA256 over the signing input each test spells out.
 */
#include "apimanager.h"
#include "deployini.h"
#include "deviceinfo.h"
#include "httprequest.h"
#include "httptestserver.h"
#include "logcapture.h"
#include "replylimitrows.h"

#include <signing.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

namespace {

const QByteArray s_releaseSecret = "release-secret";
const QByteArray s_rawAid = "zv-aid-0001";
const QString s_path = QStringLiteral("livenc/test/path");

// The aid the request base derives from s_rawAid: each byte combined with its position.
QByteArray expectedAid()
{
    // For "zv-aid-0001" the first three bytes become 'z', 'w' ('v' 0x76 ^ 1) and '/' ('-' 0x2d ^
    // 2).
    QByteArray aid;
    for (int i = 0; i < s_rawAid.size(); ++i)
        aid.append(char(uchar(s_rawAid.at(i)) ^ i));
    return aid;
}

QByteArray authFor(const QByteArray &signingInput)
{
    // Produces the hex HMAC-SHA256 of the input keyed with the release secret, which matches the
    // "release" environment set in initTestCase().
    return QMessageAuthenticationCode::hash(signingInput, s_releaseSecret, QCryptographicHash::Sha256).toHex();
}

// A request against the test server; it records the hook, handleData and the four signals in
// one list, in the order they happen.
class TestRequest : public HttpRequest
{
public:
    explicit TestRequest(const QString &host)
        : m_host(host)
    {
        // Each signal appends one line to events, so the order of hook, signals and handleData can
        // be compared as a list.
        connect(this, &HttpRequest::parseJsonFailed, this, [this] { events << "parseJsonFailed"; });
        connect(this, &HttpRequest::unexpectedJsonReceived, this, [this] { events << "unexpectedJsonReceived"; });
        connect(this, &HttpRequest::serverErrorReceived, this, [this](int code, const QString &message) {
            events << QStringLiteral("serverErrorReceived(%1,%2)").arg(code).arg(message);
        });
        connect(this, &HttpRequest::networkReplyError, this,
                [this](int error) { events << QStringLiteral("networkReplyError(%1)").arg(error); });
    }

    QStringList events;
    QByteArray hooked; // the body the hook saw last
    QList<qint64> times; // timestamps to hand out, in order; the clock when empty

    using HttpRequest::networkManager;
    using HttpRequest::toForm;
    using HttpRequest::toQuery;

protected:
    QString host() override { return m_host; }
    QString path() override { return s_path; }
    // Hands out one queued value per call, so with {1000, 1001} the first request is signed with
    // 1000 and the next with 1001.
    qint64 timestamp() override { return times.isEmpty() ? HttpRequest::timestamp() : times.takeFirst(); }
    void handleData(const QJsonValue &data) override
    {
        events << "handleData(" + QString::fromUtf8(QJsonDocument(QJsonArray{data}).toJson(QJsonDocument::Compact)) + ")";
    }
    void handleResponse(QByteArray &body) override
    {
        // The hook gets the body by reference after any JSONP trimming; the replyOutcomes rows
        // show what it sees.
        hooked = body;
        events << "hook(" + QString::fromUtf8(body) + ")";
    }

private:
    QString m_host;
};

HttpHeaderList signedHeaders(const HttpTestRequest &request)
{
    // Only these seven headers are compared, so headers added elsewhere by the client or network
    // stack do not affect the tests.
    static const QList<QByteArray> names = {"Content-Type", "User-Device", "ver", "Referer", "aid", "time", "auth"};
    HttpHeaderList result;
    for (const auto &header : request.headers) {
        if (names.contains(header.first))
            result << header;
    }
    return result;
}

} // namespace

class tst_HttpRequest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void signedGetOnTheWire();
    void callerAidAndTimeAreReplacedInTheSignatureOnly();
    void noParametersNoQuery();
    void authInQuery();
    void twoGetsInARow();
    void postSignsTheForm();
    void replyOutcomes_data();
    void replyOutcomes();
    void untrustedCertificateIsRefused();
    void repliesEndByDeadlineAndSize_data();
    void repliesEndByDeadlineAndSize();
    void aGoneRequestsReplyIsReleased();
    void postSyncEndsByTheDeadline();

private:
    QTemporaryDir m_dir;
    HttpTestServer m_server;
};

void tst_HttpRequest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(useDeployIni(m_dir.path(),
                         "[Signing]\nreleaseSecret=" + s_releaseSecret + "\nliveSecret=live-secret\nrawAid=" + s_rawAid + "\n"));
    ApiManager::instance()->setEnv(QStringLiteral("release"));
    // One server is shared by the tests that do not start their own.
    QVERIFY(m_server.start());
}

void tst_HttpRequest::init()
{
    m_server.clearRequests();
    m_server.setResponse(200, R"({"error":0,"data":{}})");
}

void tst_HttpRequest::signedGetOnTheWire()
{
    TestRequest request(m_server.baseUrl());
    request.addParam("token", "tok-123");
    request.addParam("Zone", "cn"); // upper case sorts before "aid"
    request.times = {1700000000};
    request.get();
    // Three events is the full success sequence: the hook, serverErrorReceived(0,) and handleData.
    QTRY_COMPARE(request.events.size(), 3);
    QCOMPARE(m_server.requests().size(), 1);
    // Expects the signing library to hold no outstanding auth codes once the reply is done.
    QCOMPARE(zvsigning::outstandingAuthCodes(), 0);

    const HttpTestRequest sent = m_server.requests().first();
    // The URL carries only the caller's parameters, sorted; aid and time go only into the headers
    // and the signature.
    QCOMPARE(sent.requestLine, QByteArray("GET /livenc/test/path?Zone=cn&token=tok-123 HTTP/1.1"));
    // The signing input is the path and '?', then the caller's parameters plus aid and time sorted
    // byte-wise (so "Zone" comes before "aid"), then "%s".
    const QByteArray input = "livenc/test/path?Zone=cn&aid=" + expectedAid() + "&time=1700000000&token=tok-123%s";
    const HttpHeaderList expected = {
        {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
        {"User-Device", (deviceId() + "|1.0.0.2").toUtf8().toBase64()},
        {"ver", "1.0.0.2"},
        {"Referer", m_server.baseUrl().toUtf8()},
        {"aid", expectedAid()},
        {"time", "1700000000"},
        {"auth", authFor(input)},
    };
    QCOMPARE(signedHeaders(sent), expected);
    QCOMPARE(QByteArray::fromBase64(sent.header("User-Device")), QByteArray(deviceId().toUtf8() + "|1.0.0.2"));

    // The aid is read from the signing library once per process.
    QFile deploy(m_dir.filePath("deploy.ini"));
    QVERIFY(deploy.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Rewrites the deploy file with another raw aid; the second request must still send the first
    // one.
    deploy.write("[Signing]\nreleaseSecret=" + s_releaseSecret + "\nrawAid=another-aid\n");
    deploy.close();
    request.get();
    QTRY_COMPARE(m_server.requests().size(), 2);
    QCOMPARE(m_server.requests().at(1).header("aid"), expectedAid());
    QTRY_COMPARE(request.events.size(), 6);
}

void tst_HttpRequest::callerAidAndTimeAreReplacedInTheSignatureOnly()
{
    TestRequest request(m_server.baseUrl());
    request.addParam("time", "5");
    request.addParam("aid", "caller-aid");
    request.times = {1700000001};
    request.get();
    QTRY_COMPARE(m_server.requests().size(), 1);

    const HttpTestRequest sent = m_server.requests().first();
    // The caller's own aid and time stay in the URL as given, while the headers and the signature
    // use the derived aid and the request's timestamp.
    QCOMPARE(sent.target, QByteArray("/livenc/test/path?aid=caller-aid&time=5"));
    QCOMPARE(sent.header("aid"), expectedAid());
    QCOMPARE(sent.header("time"), QByteArray("1700000001"));
    QCOMPARE(sent.header("auth"), authFor("livenc/test/path?aid=" + expectedAid() + "&time=1700000001%s"));
}

void tst_HttpRequest::noParametersNoQuery()
{
    TestRequest request(m_server.baseUrl());
    request.times = {42};
    request.get();
    QTRY_COMPARE(m_server.requests().size(), 1);

    const HttpTestRequest sent = m_server.requests().first();
    // With no parameters the target has no '?', yet the signature still covers "?aid=…&time=42".
    QCOMPARE(sent.target, QByteArray("/livenc/test/path"));
    QCOMPARE(sent.header("auth"), authFor("livenc/test/path?aid=" + expectedAid() + "&time=42%s"));
}

void tst_HttpRequest::authInQuery()
{
    TestRequest request(m_server.baseUrl());
    // With auth in the query, aid, time and auth join the caller's parameters in sorted order and
    // leave the headers. That leaves 4 of the 7 signed headers.
    request.setAuthInQuery(true);
    request.addParam("token", "tok-123");
    request.addParam("Zone", "cn");
    request.times = {1000, 1001};
    request.get();
    request.get();
    QTRY_COMPARE(m_server.requests().size(), 2);

    for (int i = 0; i < 2; ++i) {
        const HttpTestRequest sent = m_server.requests().at(i);
        const QByteArray time = QByteArray::number(1000 + i);
        // Each request is signed over the caller's parameters, aid and time only: an earlier
        // request's auth never reaches a later signature.
        const QByteArray auth = authFor("livenc/test/path?Zone=cn&aid=" + expectedAid() + "&time=" + time + "&token=tok-123%s");
        QCOMPARE(sent.target, QByteArray("/livenc/test/path?Zone=cn&aid=" + expectedAid() + "&auth=" + auth + "&time=" + time
                                         + "&token=tok-123"));
        QCOMPARE(sent.header("aid"), QByteArray());
        QCOMPARE(sent.header("time"), QByteArray());
        QCOMPARE(sent.header("auth"), QByteArray());
        QCOMPARE(signedHeaders(sent).size(), 4);
    }
}

void tst_HttpRequest::twoGetsInARow()
{
    TestRequest request(m_server.baseUrl());
    request.addParam("token", "t");
    // Both gets are in flight at once and may arrive in either order, hence the sort before
    // comparing times.
    request.times = {2000, 2007};
    request.get();
    request.get();
    QTRY_COMPARE(request.events.size(), 6);
    // serverErrorReceived(0,) fires on success too, once per get.
    QCOMPARE(request.events.count("serverErrorReceived(0,)"), 2);
    QCOMPARE(m_server.requests().size(), 2);

    QList<QByteArray> times;
    for (const HttpTestRequest &sent : m_server.requests()) {
        times << sent.header("time");
        QCOMPARE(sent.header("auth"), authFor("livenc/test/path?aid=" + expectedAid() + "&time=" + sent.header("time") + "&token=t%s"));
    }
    std::sort(times.begin(), times.end());
    QCOMPARE(times, (QList<QByteArray>{"2000", "2007"}));
}

void tst_HttpRequest::postSignsTheForm()
{
    TestRequest request(m_server.baseUrl());
    request.addParam("token", "t");
    // Body parameters are added as b then a; the form is sent and signed sorted, as a=1&b=2.
    request.addBodyParam("b", "2");
    request.addBodyParam("a", "1");
    request.times = {3000, 3001};
    request.post();
    QTRY_COMPARE(m_server.requests().size(), 1);
    HttpTestRequest sent = m_server.requests().first();
    QCOMPARE(sent.method, QByteArray("POST"));
    QCOMPARE(sent.target, QByteArray("/livenc/test/path?token=t"));
    QCOMPARE(sent.body, QByteArray("a=1&b=2"));
    // For POST the signed input is the query part, "%s", then '&' and the sorted form.
    QCOMPARE(sent.header("auth"), authFor("livenc/test/path?aid=" + expectedAid() + "&time=3000&token=t%s&a=1&b=2"));
    QTRY_COMPARE(request.events.size(), 3);

    // The blocking form gives the body and emits nothing.
    m_server.setResponse(200, "plain body");
    // postSync() returns the raw body without parsing it and takes the next queued timestamp,
    // 3001.
    QCOMPARE(request.postSync(), QByteArray("plain body"));
    QCOMPARE(m_server.requests().size(), 2);
    QCOMPARE(m_server.requests().at(1).header("time"), QByteArray("3001"));
    m_server.setResponse(500, "server failure");
    // A 500 reply makes postSync() return an empty array, and events stay at 3 because the
    // blocking form emits nothing.
    QCOMPARE(request.postSync(), QByteArray());
    QCOMPARE(request.events.size(), 3);
    // lastUrl() holds the base URL, path and the caller's query only.
    QCOMPARE(request.lastUrl(), m_server.baseUrl() + "/livenc/test/path?token=t");
}

void tst_HttpRequest::replyOutcomes_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("events");

    const auto ok = [](const QByteArray &body) { return body; };
    // A "cb(…);" wrapper is removed before the hook. Without the final ';', or with a trailing
    // line break, the body is passed on as is and parsing fails.
    QTest::newRow("JSONP with ;") << 200 << ok(R"(cb({"error":0,"data":{"a":1}});)")
                                  << QStringList{R"(hook({"error":0,"data":{"a":1}}))", "serverErrorReceived(0,)", R"(handleData([{"a":1}]))"};
    QTest::newRow("JSONP without ;") << 200 << ok(R"(cb({"error":0,"data":1}))")
                                     << QStringList{R"(hook(cb({"error":0,"data":1})))", "parseJsonFailed"};
    QTest::newRow("JSONP and a line break") << 200 << ok("cb({\"error\":0,\"data\":1});\n")
                                            << QStringList{"hook(cb({\"error\":0,\"data\":1});\n)", "parseJsonFailed"};
    // The expected hook text shows the trailing ")x)" removed even though the body has no '('.
    QTest::newRow(") without (") << 200 << ok(R"({"error":3,"data":"m"})x)")
                                 << QStringList{R"(hook({"error":3,"data":"m"}))", "serverErrorReceived(3,m)"};
    QTest::newRow("empty body") << 200 << QByteArray() << QStringList{"hook()", "parseJsonFailed"};
    QTest::newRow("one byte )") << 200 << ok(")") << QStringList{"hook())", "parseJsonFailed"};
    // An array parses but is not an object, so it is unexpected; a bare number or string fails
    // parsing.
    QTest::newRow("top-level array") << 200 << ok("[1,2]") << QStringList{"hook([1,2])", "unexpectedJsonReceived"};
    QTest::newRow("top-level number") << 200 << ok("5") << QStringList{"hook(5)", "parseJsonFailed"};
    QTest::newRow("top-level string") << 200 << ok(R"("x")") << QStringList{R"(hook("x"))", "parseJsonFailed"};
    // Error must be present and a non-negative integer in these rows; a missing key, "0", 0.5 and
    // -100 all give unexpectedJsonReceived.
    QTest::newRow("no error") << 200 << ok(R"({"data":1})") << QStringList{R"(hook({"data":1}))", "unexpectedJsonReceived"};
    QTest::newRow("error \"0\"") << 200 << ok(R"({"error":"0","data":1})")
                                 << QStringList{R"(hook({"error":"0","data":1}))", "unexpectedJsonReceived"};
    QTest::newRow("error 0.5") << 200 << ok(R"({"error":0.5,"data":1})")
                               << QStringList{R"(hook({"error":0.5,"data":1}))", "unexpectedJsonReceived"};
    QTest::newRow("error -100") << 200 << ok(R"({"error":-100,"data":"x"})")
                                << QStringList{R"(hook({"error":-100,"data":"x"}))", "unexpectedJsonReceived"};
    // Error 0 emits serverErrorReceived(0,) first and then needs a data key; a null data value
    // still reaches handleData.
    QTest::newRow("0 without data") << 200 << ok(R"({"error":0})")
                                    << QStringList{R"(hook({"error":0}))", "serverErrorReceived(0,)", "unexpectedJsonReceived"};
    QTest::newRow("0 with null data") << 200 << ok(R"({"error":0,"data":null})")
                                      << QStringList{R"(hook({"error":0,"data":null}))", "serverErrorReceived(0,)", "handleData([null])"};
    // The message passed on is data only when data is a string; an object gives an empty message.
    QTest::newRow("error with string data") << 200 << ok(R"({"error":7,"data":"bad token"})")
                                            << QStringList{R"(hook({"error":7,"data":"bad token"}))", "serverErrorReceived(7,bad token)"};
    QTest::newRow("error with object data") << 200 << ok(R"({"error":7,"data":{"m":"x"}})")
                                            << QStringList{R"(hook({"error":7,"data":{"m":"x"}}))", "serverErrorReceived(7,)"};
    // On an HTTP error status only networkReplyError fires, and the hook never sees the body.
    QTest::newRow("HTTP 404") << 404 << ok(R"({"error":0,"data":1})")
                              << QStringList{QStringLiteral("networkReplyError(%1)").arg(QNetworkReply::ContentNotFoundError)};
}

void tst_HttpRequest::replyOutcomes()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, events);

    m_server.setResponse(status, body);
    TestRequest request(m_server.baseUrl());
    request.addParam("token", "t");
    request.get();
    QTRY_VERIFY(!request.events.isEmpty());
    QCOMPARE(request.events, events);
    QCOMPARE(request.lastUrl(), m_server.baseUrl() + "/livenc/test/path?token=t");
}

void tst_HttpRequest::untrustedCertificateIsRefused()
{
    // A missing TLS backend fails the test rather than skipping it.
    QVERIFY2(QSslSocket::supportsSsl(), "no TLS backend");
    QTemporaryDir tlsDir;
    HttpTestTls tls;
    QString error;
    QVERIFY2(createHttpTestTls(tlsDir.path(), &tls, &error), qPrintable(error));
    HttpTestServer server;
    server.setTlsConfiguration(tls.serverConfiguration);
    server.setResponse(200, R"({"error":0,"data":"ok"})");
    QVERIFY(server.start());

    LogCapture log;
    TestRequest refused(server.baseUrl());
    refused.addParam("token", "secret-token");
    refused.get();
    QTRY_VERIFY_WITH_TIMEOUT(!refused.events.isEmpty(), 30000);
    const QStringList debugLines = log.qtMessages(QtDebugMsg);

    QCOMPARE(refused.events, QStringList{QStringLiteral("networkReplyError(%1)").arg(QNetworkReply::SslHandshakeFailedError)});
    QVERIFY(!debugLines.isEmpty());
    // Debug lines come in pairs, an SSL error then its URL. The URL is logged without the query,
    // so the token never appears.
    QCOMPARE(debugLines.size() % 2, 0);
    for (int i = 0; i < debugLines.size(); i += 2) {
        QVERIFY2(debugLines.at(i).startsWith("ssl error is "), qPrintable(debugLines.at(i)));
        QCOMPARE(debugLines.at(i + 1), QString("ssl error url is \"" + server.baseUrl() + "/livenc/test/path\""));
    }
    QVERIFY(!debugLines.join('\n').contains("secret-token"));
    // The handshake fails before any request reaches the server.
    QVERIFY(server.requests().isEmpty());

    // The same server is accepted once its authority is trusted.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = original;
    trusting.addCaCertificate(tls.caCertificate);
    // Changes the process-wide default. It is restored before the comparisons, so a failed check
    // cannot leave later tests trusting this authority.
    QSslConfiguration::setDefaultConfiguration(trusting);
    // A cached connection keeps the TLS configuration it was made with.
    TestRequest::networkManager()->clearConnectionCache();
    TestRequest accepted(server.baseUrl());
    accepted.addParam("token", "secret-token");
    accepted.get();
    QTRY_VERIFY_WITH_TIMEOUT(!accepted.events.isEmpty(), 30000);
    QSslConfiguration::setDefaultConfiguration(original);
    QCOMPARE(accepted.events, (QStringList{R"(hook({"error":0,"data":"ok"}))", "serverErrorReceived(0,)", R"(handleData(["ok"]))"}));
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().target, QByteArray("/livenc/test/path?token=secret-token"));
}

void tst_HttpRequest::repliesEndByDeadlineAndSize_data()
{
    addReplyLimitRows();
}

void tst_HttpRequest::repliesEndByDeadlineAndSize()
{
    HttpTestServer server;
    QVERIFY(server.start());
    QString reason;
    QByteArray coded;
    // Going by how they are used below, reason is set when the row expects the request canceled,
    // and coded when the body is sent encoded.
    const ReplyLimits limits = setUpReplyLimitRow(server, R"({"error":0,"data":"ok"})", "/" + s_path, &reason, &coded);

    TestRequest request(server.baseUrl());
    request.setReplyLimits(limits);
    request.addParam("token", "secret-token"); // the warning names the URL without it
    request.get();
    QTRY_VERIFY_WITH_TIMEOUT(!request.events.isEmpty(), 10000);
    // Gives queued events one more pass before the checks.
    QCoreApplication::processEvents();

    if (!reason.isEmpty()) {
        QCOMPARE(request.events, QStringList{canceledOutcome()});
        // A connection left with a request half done is closed, not kept among the host's six.
        if (reason.startsWith("deadline"))
            QTRY_COMPARE(server.openCount(), 0);
    } else if (!coded.isEmpty()) {
        // Not inflated: the coded bytes as they came, which are no JSON.
        QCOMPARE(request.events.size(), 2);
        QCOMPARE(request.events.last(), QString("parseJsonFailed"));
        QVERIFY(request.hooked == coded);
    } else {
        QCOMPARE(request.events, (QStringList{R"(hook({"error":0,"data":"ok"}))", "serverErrorReceived(0,)", R"(handleData(["ok"]))"}));
    }
    QCOMPARE(request.lastUrl(), server.baseUrl() + "/livenc/test/path?token=secret-token");
    // The request asks for identity encoding, so an encoded body reaches the hook as raw bytes.
    QCOMPARE(server.requests().first().header("Accept-Encoding"), QByteArray("identity"));
    // Every reply object is expected to be released once the request is over.
    QTRY_VERIFY(TestRequest::networkManager()->findChildren<QNetworkReply *>().isEmpty());
}

void tst_HttpRequest::aGoneRequestsReplyIsReleased()
{
    HttpTestServer server;
    server.setDeferResponses(true);
    QVERIFY(server.start());
    // Allocated on the heap so it can be deleted while its reply is still pending.
    auto *request = new TestRequest(server.baseUrl());
    ReplyLimits limits;
    limits.deadlineMs = 300;
    request->setReplyLimits(limits);
    // The warning names the URL without its query and states the 300 ms deadline.
    QTest::ignoreMessage(QtWarningMsg, qPrintable("web request to " + server.baseUrl() + "/livenc/test/path aborted: deadline of 300 ms passed"));
    request->get();
    // Waits until the server holds the request, so the delete happens with the reply in flight.
    QTRY_COMPARE(server.deferredCount(), 1);
    delete request;

    // Nobody handles the reply any more: it still ends by its deadline and goes.
    QTRY_COMPARE(server.openCount(), 0);
    QTRY_VERIFY(TestRequest::networkManager()->findChildren<QNetworkReply *>().isEmpty());
}

void tst_HttpRequest::postSyncEndsByTheDeadline()
{
    HttpTestServer server;
    server.setDeferResponses(true);
    QVERIFY(server.start());
    TestRequest request(server.baseUrl());
    ReplyLimits limits;
    limits.deadlineMs = 300;
    request.setReplyLimits(limits);
    QTest::ignoreMessage(QtWarningMsg, qPrintable("web request to " + server.baseUrl() + "/livenc/test/path aborted: deadline of 300 ms passed"));
    // After the deadline postSync() returns an empty array, the server still holds the request,
    // and no signal fires.
    QCOMPARE(request.postSync(), QByteArray());
    QCOMPARE(server.deferredCount(), 1);
    QVERIFY(request.events.isEmpty());
}

QTEST_GUILESS_MAIN(tst_HttpRequest)
#include "tst_httprequest.moc"
