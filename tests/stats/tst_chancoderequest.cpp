/*
 * Tests ChanCodeRequest against a local HTTP server that deploy settings name as the configuration
 * endpoint. One case checks the signed GET that goes out. A data-driven case checks that only a
 * top-level JSON array, plain or wrapped in JSONP, reaches queryResponse. The last case runs the
 * shared reply-limit rows, where the server defers, dribbles or codes its reply, and checks how
 * each row ends. Each case builds a fresh request and waits on its signals.
 */
#include "chancoderequest.h"
#include "deployini.h"
#include "httptestserver.h"
#include "replylimitrows.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

// The channel configuration request against a real HTTP server on 127.0.0.1.
class tst_ChanCodeRequest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void sendsSignedGetOfTheConfiguration();
    void onlyTopLevelArraysAreHandedOn_data();
    void onlyTopLevelArraysAreHandedOn();
    void endsByDeadlineAndSize_data();
    void endsByDeadlineAndSize();

private:
    QTemporaryDir m_dir;
    HttpTestServer m_server;
};

void tst_ChanCodeRequest::initTestCase()
{
    // The temporary directory holds the deploy settings written below, so it must exist before
    // useDeployIni runs.
    QVERIFY(m_dir.isValid());
    QVERIFY(m_server.start());
    // Points configRelease at this server and supplies the signing secret and raw aid from which
    // the request builds its aid, time and auth headers.
    QVERIFY(useDeployIni(m_dir.path(), "[Endpoints]\nconfigRelease=" + m_server.baseUrl().toUtf8()
                                           + "\n[Signing]\nreleaseSecret=s\nrawAid=aid\n"));
}

void tst_ChanCodeRequest::sendsSignedGetOfTheConfiguration()
{
    // Clears earlier requests, so the single request checked below is this case's own.
    m_server.clearRequests();
    m_server.setResponse(200, "[]");
    ChanCodeRequest request(nullptr);
    QSignalSpy arrays(&request, SIGNAL(queryResponse(const QJsonArray &)));
    request.get();
    QTRY_COMPARE(arrays.count(), 1);

    QCOMPARE(m_server.requests().size(), 1);
    const HttpTestRequest sent = m_server.requests().first();
    QCOMPARE(sent.method, QByteArray("GET"));
    QCOMPARE(sent.target, QByteArray("/resource/pcclient/channel.json"));
    QCOMPARE(sent.header("aid"), QByteArray("ahf")); // each byte of "aid" xor its position
    QVERIFY(!sent.header("time").isEmpty());
    // Only the length of the signature is checked, since its value depends on the time header.
    QCOMPARE(sent.header("auth").size(), 64);
    QCOMPARE(sent.header("ver"), QByteArray("1.0.0.2"));
}

void tst_ChanCodeRequest::onlyTopLevelArraysAreHandedOn_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("emitted"); // compact JSON of the array, empty when none

    // The interval is a JSON string here, as the configuration platform sends it; compact output
    // must reproduce these bytes exactly.
    const QByteArray channels = R"([{"interval":"1.5","short_name":"a"},{"short_name":"b"}])";
    QTest::newRow("array") << 200 << channels << channels;
    QTest::newRow("empty array") << 200 << QByteArray("[]") << QByteArray("[]");
    QTest::newRow("JSONP around an array") << 200 << QByteArray("cb(" + channels + ");") << channels;
    // A top-level object is not handed on, even when its data member holds an array.
    QTest::newRow("envelope with an array as data") << 200 << QByteArray(R"({"error":0,"data":[{"short_name":"a"}]})")
                                                    << QByteArray();
    QTest::newRow("not JSON") << 200 << QByteArray("[{") << QByteArray();
    // A 404 with a valid array body must not emit an array.
    QTest::newRow("HTTP error with an array") << 404 << channels << QByteArray();
}

void tst_ChanCodeRequest::onlyTopLevelArraysAreHandedOn()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, emitted);

    m_server.setResponse(status, body);
    ChanCodeRequest request(nullptr);
    QSignalSpy arrays(&request, SIGNAL(queryResponse(const QJsonArray &)));
    // Every reply ends in one of the base's outcomes, after the hook has run.
    QSignalSpy parseFailed(&request, SIGNAL(parseJsonFailed()));
    QSignalSpy unexpected(&request, SIGNAL(unexpectedJsonReceived()));
    QSignalSpy serverError(&request, SIGNAL(serverErrorReceived(int, QString)));
    QSignalSpy networkError(&request, SIGNAL(networkReplyError(int)));
    request.get();
    // Waits for a final outcome, not for queryResponse, so that rows which emit nothing still end
    // and a zero array count is meaningful.
    QTRY_VERIFY(parseFailed.count() + unexpected.count() + serverError.count() + networkError.count() > 0);

    if (emitted.isEmpty()) {
        QCOMPARE(arrays.count(), 0);
    } else {
        QCOMPARE(arrays.count(), 1);
        const QJsonArray array = arrays.first().first().toJsonArray();
        QCOMPARE(QJsonDocument(array).toJson(QJsonDocument::Compact), emitted);
    }
}

void tst_ChanCodeRequest::endsByDeadlineAndSize_data()
{
    addReplyLimitRows();
}

void tst_ChanCodeRequest::endsByDeadlineAndSize()
{
    // A platform that never answers, or answers without end, must not hold a request each minute.
    const QByteArray channels = R"([{"interval":"1.5","short_name":"a"}])";
    QString reason;
    QByteArray coded;
    // Sets the server up for the current row and returns the limits to apply; a non-empty reason
    // marks a row that must be cancelled, and non-empty coded marks a row whose body is sent
    // coded.
    const ReplyLimits limits = setUpReplyLimitRow(m_server, channels, "/resource/pcclient/channel.json", &reason, &coded);
    ChanCodeRequest request(nullptr);
    request.setReplyLimits(limits);
    QSignalSpy arrays(&request, SIGNAL(queryResponse(const QJsonArray &)));
    QSignalSpy unexpected(&request, SIGNAL(unexpectedJsonReceived()));
    QSignalSpy networkError(&request, SIGNAL(networkReplyError(int)));
    QSignalSpy parseFailed(&request, SIGNAL(parseJsonFailed()));
    request.get();
    QTRY_VERIFY_WITH_TIMEOUT(networkError.count() + unexpected.count() + parseFailed.count() > 0, 10000);
    // Delivers any signal queued after the first outcome, so the counts below are final.
    QCoreApplication::processEvents();
    // Restores the server's normal behaviour before the next row or test runs.
    m_server.setDeferResponses(false);
    m_server.setDribbleInterval(0);

    if (!reason.isEmpty()) {
        QCOMPARE(arrays.count(), 0);
        QCOMPARE(unexpected.count(), 0);
        QCOMPARE(networkError.count(), 1);
        // A cancelled row must report OperationCanceledError and nothing else.
        QCOMPARE(networkError.first().first().toInt(), int(QNetworkReply::OperationCanceledError));
    } else if (!coded.isEmpty()) {
        // Not inflated, so no array: the coded bytes are no JSON.
        QCOMPARE(arrays.count(), 0);
        QCOMPARE(parseFailed.count(), 1);
        QCOMPARE(networkError.count(), 0);
    } else {
        QCOMPARE(arrays.count(), 1);
        QCOMPARE(QJsonDocument(arrays.first().first().toJsonArray()).toJson(QJsonDocument::Compact), channels);
        QCOMPARE(networkError.count(), 0);
    }
}

QTEST_GUILESS_MAIN(tst_ChanCodeRequest)
#include "tst_chancoderequest.moc"
