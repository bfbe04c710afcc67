#pragma once

#include "httptestserver.h"
#include "replyguard.h"

#include <QNetworkReply>
#include <QtTest>

// Rows of a data-driven test of a web request's deadline and body cap: a server that never
// answers, one that dribbles its answer, and answers one byte over and exactly at the cap, with and
// without Content-Length. Header only: the tests that use it link the web layer.
inline void addReplyLimitRows()
{
    QTest::addColumn<bool>("silent");
    QTest::addColumn<int>("dribbleMs");
    QTest::addColumn<bool>("declareLength");
    QTest::addColumn<int>("capOffset"); // the cap is the answer's size plus this
    QTest::addColumn<int>("deadlineMs");

    QTest::newRow("silent server") << true << 0 << true << 0 << 300;
    QTest::newRow("dribbling server") << false << 100 << true << 0 << 500;
    QTest::newRow("declared body over the cap") << false << 0 << true << -1 << 30000;
    QTest::newRow("undeclared body over the cap") << false << 0 << false << -1 << 30000;
    QTest::newRow("declared body at the cap") << false << 0 << true << 0 << 30000;
    QTest::newRow("undeclared body at the cap") << false << 0 << false << 0 << 30000;
}

// Sets the server up to send answer as the current row says and returns the limits to give the
// request. *reason is why the row's request is to be aborted, "" when it is to end as usual; the
// warning that the abort logs (with the URL's path, never its query) is expected.
inline ReplyLimits setUpReplyLimitRow(HttpTestServer &server, const QByteArray &answer, const QString &path,
                                      QString *reason)
{
    QFETCH(bool, silent);
    QFETCH(int, dribbleMs);
    QFETCH(bool, declareLength);
    QFETCH(int, capOffset);
    QFETCH(int, deadlineMs);

    HttpTestResponse response;
    response.body = answer;
    response.declareLength = declareLength;
    server.setResponder([response](const HttpTestRequest &) { return response; });
    server.setDeferResponses(silent);
    server.setDribbleInterval(dribbleMs);

    ReplyLimits limits;
    limits.deadlineMs = deadlineMs;
    limits.bodyCap = answer.size() + capOffset;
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
