/*
 * Tests Point, which posts one statistics record as a base64 form to the statistics endpoint over
 * HTTPS. initTestCase creates a test certificate authority, adds it to the default SSL
 * configuration, and serves TLS with it. PointProbe records the outcome signals in the order they
 * come, so each case compares the exact list. The cases cover the record and form layout, the
 * mapping from reply body and status to outcome, refusal of an untrusted certificate, and the
 * shared reply-limit rows.
 */
#include "deployini.h"
#include "deviceinfo.h"
#include "httptestserver.h"
#include "logcapture.h"
#include "point.h"
#include "replylimitrows.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Records a point's outcome signals in the order they come.
class PointProbe : public Point
{
    Q_OBJECT
public:
    // Constructs the point with "show_chan" and "com_module"; these appear later in the record as
    // ac, pc and rpc.
    PointProbe()
        : Point(QStringLiteral("show_chan"), QStringLiteral("com_module"), 0, 0, nullptr)
    {
        connect(this, &Point::parseJsonFailed, this, [this] { events << "parseJsonFailed"; });
        connect(this, &Point::unexpectedJsonReceived, this, [this] { events << "unexpectedJsonReceived"; });
        connect(this, &Point::serverErrorReceived, this,
                [this](int code, const QString &text) { events << QStringLiteral("serverErrorReceived(%1,%2)").arg(code).arg(text); });
        connect(this, &Point::networkReplyError, this,
                [this](int error) { events << QStringLiteral("networkReplyError(%1)").arg(error); });
    }
    // Exposes the protected encodeBody so the form encoding can be checked without a request.
    QByteArray body(const QByteArray &text) { return encodeBody(text); }

    QStringList events;
};

} // namespace

// The statistics point against a real HTTP(S) server on 127.0.0.1.
class tst_Point : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void postsTheRecordAsBase64Form();
    void base64TravelsUnescaped();
    void replies_data();
    void replies();
    void untrustedCertificateIsRefused();
    void endsByDeadlineAndSize_data();
    void endsByDeadlineAndSize();

private:
    QTemporaryDir m_dir;
    HttpTestTls m_trusted;
    HttpTestServer m_server;
};

void tst_Point::initTestCase()
{
    // The statistics endpoint speaks HTTPS here, its authority trusted like a public one.
    QVERIFY2(QSslSocket::supportsSsl(), "no TLS backend");
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(createHttpTestTls(m_dir.path(), &m_trusted, &error), qPrintable(error));
    // Adding the test authority to the default configuration makes the point's TLS connection
    // accept the server without any change to Point.
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.addCaCertificate(m_trusted.caCertificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
    m_server.setTlsConfiguration(m_trusted.serverConfiguration);
    QVERIFY(m_server.start());

    QVERIFY(useDeployIni(m_dir.path(), "[Endpoints]\nstatisticsRelease=" + m_server.baseUrl().toUtf8() + "\n"));
}

void tst_Point::postsTheRecordAsBase64Form()
{
    m_server.clearRequests();
    m_server.setResponse(200, R"({"error":0})");
    PointProbe point;
    QJsonObject event;
    event.insert("chan_code", "chan-7");
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    point.post(event);
    QTRY_VERIFY(!point.events.isEmpty());
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    // A reply of error 0 with no data gives a success and then unexpectedJsonReceived, in that
    // order.
    QCOMPARE(point.events, (QStringList{"serverErrorReceived(0,)", "unexpectedJsonReceived"}));

    QCOMPARE(m_server.requests().size(), 1);
    const HttpTestRequest sent = m_server.requests().first();
    QCOMPARE(sent.method, QByteArray("POST"));
    QCOMPARE(sent.target, QByteArray("/deliver/plim2"));
    QCOMPARE(sent.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    // Nothing is signed: none of the web API's own headers.
    for (const QByteArray name : {"aid", "time", "auth", "User-Device", "ver", "Referer"})
        QVERIFY2(sent.header(name).isEmpty(), name.constData());

    QVERIFY(sent.body.startsWith("multi="));
    QVERIFY(sent.body.endsWith("&v=1.0"));
    // Strips "multi=" and "&v=1.0", 6 bytes each.
    const QByteArray base64 = sent.body.mid(6, sent.body.size() - 6 - 6);
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    QVERIFY(decoded);
    // Re-encoding the decoded bytes must reproduce the text exactly, which rules out URL-safe
    // characters, missing padding and line breaks.
    QCOMPARE(decoded.decoded.toBase64(), base64); // standard alphabet, padded, no line breaks
    const QByteArray text = decoded.decoded;
    QVERIFY2(!text.contains(' ') && !text.contains('\n'), text.constData());

    // The 13 keys, in the writer's order.
    QStringList keys;
    const QRegularExpression topLevelKey(R"re([{,]"(\w+)":)re");
    // Empties the event object, so that its nested chan_code is not counted as a top-level key.
    const QByteArray withoutEvent = QByteArray(text).replace(R"({"chan_code":"chan-7"})", "{}");
    for (auto it = topLevelKey.globalMatch(QString::fromUtf8(withoutEvent)); it.hasNext();)
        keys << it.next().captured(1);
    QCOMPARE(keys, (QStringList{"ac", "av", "ct", "d", "dur", "e", "i", "oct", "pc", "pro", "pt", "rid", "rpc"}));

    const QJsonObject record = QJsonDocument::fromJson(text).object();
    QCOMPARE(record.value("ac").toString(), QString("show_chan"));
    QCOMPARE(record.value("av").toString(), QString("1.0.0.2"));
    QCOMPARE(record.value("ct").toString(), QString("win_exe"));
    QCOMPARE(record.value("d").toString(), deviceId());
    QCOMPARE(record.value("pro").toString(), QString("host_site"));
    QCOMPARE(record.value("pc").toString(), QString("com_module"));
    QCOMPARE(record.value("rpc").toString(), QString("com_module"));
    QCOMPARE(record.value("e").toObject(), event);
    // Numbers are plain integers.
    QVERIFY2(text.contains(R"("dur":0,)") && text.contains(R"("i":0,)") && text.contains(R"("rid":0,)"), text.constData());
    const QRegularExpressionMatch pt = QRegularExpression(R"re("pt":(\d+),)re").match(QString::fromUtf8(text));
    const QRegularExpressionMatch oct = QRegularExpression(R"re("oct":(\d+),)re").match(QString::fromUtf8(text));
    QVERIFY2(pt.hasMatch() && oct.hasMatch(), text.constData());
    // oct and pt carry the same millisecond timestamp, taken between the before and after
    // readings.
    QCOMPARE(oct.captured(1), pt.captured(1));
    QVERIFY(pt.captured(1).toLongLong() >= before && pt.captured(1).toLongLong() <= after);
}

void tst_Point::base64TravelsUnescaped()
{
    PointProbe point;
    // The +, / and = characters of base64 appear in the form body as they are, without
    // percent-encoding.
    QCOMPARE(point.body("\xfb\xef\xff"), QByteArray("multi=++//&v=1.0"));
    QCOMPARE(point.body("\xfb\xef"), QByteArray("multi=++8=&v=1.0"));
}

void tst_Point::replies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("events");

    const QStringList success{"serverErrorReceived(0,)"};
    // With no data member, a success is followed by unexpectedJsonReceived.
    QTest::newRow("error 0 alone") << 200 << QByteArray(R"({"error":0})")
                                   << QStringList{"serverErrorReceived(0,)", "unexpectedJsonReceived"};
    QTest::newRow("error 0 with data") << 200 << QByteArray(R"({"error":0,"data":{"x":1}})") << success;
    QTest::newRow("error 0 with null data") << 200 << QByteArray(R"({"error":0,"data":null})") << success;
    // Only the JSON number 0 counts as success; the string "0", -100 and 0.5 are all unexpected.
    QTest::newRow("error as the string 0") << 200 << QByteArray(R"({"error":"0"})") << QStringList{"unexpectedJsonReceived"};
    QTest::newRow("error 1 with a text") << 200 << QByteArray(R"({"error":1,"data":"busy"})")
                                         << QStringList{"serverErrorReceived(1,busy)"};
    QTest::newRow("error 2 with an object") << 200 << QByteArray(R"({"error":2,"data":{"m":"x"}})")
                                            << QStringList{"serverErrorReceived(2,)"};
    QTest::newRow("error -100") << 200 << QByteArray(R"({"error":-100})") << QStringList{"unexpectedJsonReceived"};
    QTest::newRow("fraction") << 200 << QByteArray(R"({"error":0.5})") << QStringList{"unexpectedJsonReceived"};
    QTest::newRow("no error member") << 200 << QByteArray(R"({"data":1})") << QStringList{"unexpectedJsonReceived"};
    QTest::newRow("array") << 200 << QByteArray(R"([{"error":0}])") << QStringList{"unexpectedJsonReceived"};
    QTest::newRow("JSONP") << 200 << QByteArray(R"(cb({"error":0,"data":"ok"});)") << success;
    // JSONP is accepted only when it ends with ";"; without it the body fails to parse.
    QTest::newRow("JSONP without ;") << 200 << QByteArray(R"(cb({"error":0,"data":"ok"}))") << QStringList{"parseJsonFailed"};
    QTest::newRow("empty body") << 200 << QByteArray() << QStringList{"parseJsonFailed"};
    QTest::newRow("not JSON") << 200 << QByteArray("ok") << QStringList{"parseJsonFailed"};
    // An HTTP error status wins over a body that would otherwise be a success, and is reported as
    // the matching QNetworkReply error.
    QTest::newRow("HTTP 404") << 404 << QByteArray(R"({"error":0})")
                              << QStringList{QStringLiteral("networkReplyError(%1)").arg(QNetworkReply::ContentNotFoundError)};
    QTest::newRow("HTTP 500") << 500 << QByteArray(R"({"error":0})")
                              << QStringList{QStringLiteral("networkReplyError(%1)").arg(QNetworkReply::InternalServerError)};
}

void tst_Point::replies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, events);

    m_server.setResponse(status, body);
    PointProbe point;
    point.post(QJsonObject());
    QTRY_VERIFY(!point.events.isEmpty());
    // Whatever follows the first outcome comes in the same slot call.
    QCoreApplication::processEvents();
    QCOMPARE(point.events, events);
}

void tst_Point::untrustedCertificateIsRefused()
{
    // The same endpoint now shows a certificate of an authority nobody trusts.
    QTemporaryDir otherDir;
    HttpTestTls untrusted;
    QString error;
    QVERIFY2(createHttpTestTls(otherDir.path(), &untrusted, &error), qPrintable(error));
    m_server.clearRequests();
    m_server.setResponse(200, R"({"error":0})");
    // The server now presents a certificate from an authority that was never added to the default
    // configuration.
    m_server.setTlsConfiguration(untrusted.serverConfiguration);

    LogCapture log;
    PointProbe point;
    point.post(QJsonObject());
    QTRY_VERIFY_WITH_TIMEOUT(!point.events.isEmpty(), 30000);
    // Copied before the TLS configuration is restored, so only messages from this request are
    // compared.
    const QStringList messages = log.qtMessages();
    // Restores the trusted certificate so that later cases can connect again.
    m_server.setTlsConfiguration(m_trusted.serverConfiguration);

    QCOMPARE(point.events, QStringList{QStringLiteral("networkReplyError(%1)").arg(QNetworkReply::SslHandshakeFailedError)});
    // The handshake failed before any request reached the server.
    QVERIFY(m_server.requests().isEmpty());
    // The refusal produced no Qt log message.
    QCOMPARE(messages, QStringList());
}

void tst_Point::endsByDeadlineAndSize_data()
{
    addReplyLimitRows();
}

void tst_Point::endsByDeadlineAndSize()
{
    m_server.clearRequests();
    QString reason;
    QByteArray coded;
    const ReplyLimits limits = setUpReplyLimitRow(m_server, R"({"error":0,"data":"ok"})", "/deliver/plim2", &reason, &coded);
    PointProbe point;
    point.setReplyLimits(limits);
    point.post(QJsonObject());
    QTRY_VERIFY_WITH_TIMEOUT(!point.events.isEmpty(), 10000);
    QCoreApplication::processEvents();
    m_server.setDeferResponses(false);
    m_server.setDribbleInterval(0);

    // A gzip body is not inflated: its bytes as they came are no JSON.
    const QString outcome = !reason.isEmpty() ? canceledOutcome() : !coded.isEmpty() ? "parseJsonFailed" : "serverErrorReceived(0,)";
    QCOMPARE(point.events, QStringList{outcome});
    // The point asks the server not to compress its reply.
    QCOMPARE(m_server.requests().first().header("Accept-Encoding"), QByteArray("identity"));
    // Once an outcome is reported, no reply object is left as a child of the point.
    QTRY_VERIFY(point.findChildren<QNetworkReply *>().isEmpty());
}

QTEST_GUILESS_MAIN(tst_Point)
#include "tst_point.moc"
