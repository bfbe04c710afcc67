#pragma once

#include "httptestserver.h"
#include "replyguard.h"

#include <QNetworkReply>
#include <QtTest>

// Rows of a data-driven test of a web request's deadline and body cap: a server that never
// answers, one that dribbles its answer, answers one byte over and exactly at the cap, with and
// without Content-Length, and a gzip answer that is at the cap as sent but inflates to 64 MiB.
// Header only: the tests that use it link the web layer.
inline void addReplyLimitRows()
{
    QTest::addColumn<bool>("silent");
    QTest::addColumn<int>("dribbleMs");
    QTest::addColumn<bool>("declareLength");
    QTest::addColumn<int>("capOffset"); // the cap is the size of the answer as sent plus this
    QTest::addColumn<int>("deadlineMs");
    QTest::addColumn<bool>("gzipped");

    QTest::newRow("silent server") << true << 0 << true << 0 << 300 << false;
    QTest::newRow("dribbling server") << false << 100 << true << 0 << 500 << false;
    QTest::newRow("declared body over the cap") << false << 0 << true << -1 << 30000 << false;
    QTest::newRow("undeclared body over the cap") << false << 0 << false << -1 << 30000 << false;
    QTest::newRow("declared body at the cap") << false << 0 << true << 0 << 30000 << false;
    QTest::newRow("undeclared body at the cap") << false << 0 << false << 0 << 30000 << false;
    QTest::newRow("gzip body at the cap, 64 MiB inflated") << false << 0 << true << 0 << 30000 << true;
}

// Sets the server up to send answer as the current row says and returns the limits to give the
// request. *reason is why the row's request is to be aborted, "" when it is to end as usual; the
// warning that the abort logs (with the URL's path, never its query) is expected. *coded is, for
// the gzip row, the body as sent: the request is to get these bytes, not the inflated answer;
// empty otherwise.
inline ReplyLimits setUpReplyLimitRow(HttpTestServer &server, const QByteArray &answer, const QString &path,
                                      QString *reason, QByteArray *coded)
{
    QFETCH(bool, silent);
    QFETCH(int, dribbleMs);
    QFETCH(bool, declareLength);
    QFETCH(int, capOffset);
    QFETCH(int, deadlineMs);
    QFETCH(bool, gzipped);

    HttpTestResponse response;
    response.body = answer;
    response.declareLength = declareLength;
    coded->clear();
    if (gzipped) {
        // Sent although the request asks for identity; inflated, it is the answer and 64 MiB of
        // white space, still a valid reply.
        response.body = gzipCompressed(answer + QByteArray(64 * 1024 * 1024, ' '));
        response.headers.append({QByteArrayLiteral("Content-Encoding"), QByteArrayLiteral("gzip")});
        *coded = response.body;
    }
    server.setResponder([response](const HttpTestRequest &) { return response; });
    server.setDeferResponses(silent);
    server.setDribbleInterval(dribbleMs);

    ReplyLimits limits;
    limits.deadlineMs = deadlineMs;
    limits.bodyCap = response.body.size() + capOffset;
    reason->clear();
    if (silent || dribbleMs > 0)
        *reason = QStringLiteral("deadline of %1 ms passed").arg(deadlineMs);
    else if (capOffset < 0)
        *reason = QStringLiteral("body over %1 bytes").arg(limits.bodyCap);
    if (!reason->isEmpty()) {
        const QString line = "web request to " + server.baseUrl() + path + " aborted: " + *reason;
        QTest::ignoreMessage(QtWarningMsg, qPrintable(line));
    }
    return limits;
}

inline QString canceledOutcome()
{
    return QStringLiteral("networkReplyError(%1)").arg(QNetworkReply::OperationCanceledError);
}
