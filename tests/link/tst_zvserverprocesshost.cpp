/*
 * Tests ZvServerProcessHost against a real local-socket client. It checks that tips and room
 * openings relay to the client, and client status relays back as showWindow. It also checks that
 * start() fails while another server holds "zv_service", and that deleting the host ends each open
 * playback before the SDK closes. One LogCapture lives for the whole run, and init clears it so
 * each test sees only its own log lines.
 */
#include "desktopclient.h"
#include "linktestsupport.h"
#include "logcapture.h"
#include "xp2pstreamrequest.h"
#include "zvserverprocesshost.h"

#include <QLocalServer>
#include <QtTest>

// The host as start-up uses it: its relays in both directions and the life of the P2P SDK.
class tst_ZvServerProcessHost : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void relays();
    void startFailsWhileTheNameIsTaken();
    void shutDownStopsPlaybacksBeforeTheSdkCloses();

private:
    QScopedPointer<LogCapture> m_log;
};

void tst_ZvServerProcessHost::initTestCase()
{
    m_log.reset(new LogCapture);
}

void tst_ZvServerProcessHost::init()
{
    m_log->clear();
}

void tst_ZvServerProcessHost::relays()
{
    ZvServerProcessHost host;
    QVERIFY(m_log->contains(QStringLiteral(" init xp2p sdk-- ")));
    QVERIFY(host.start());
    // The spy is attached after start(), so it records only the signals emitted by this test's own
    // calls.
    QSignalSpy showWindow(&host, SIGNAL(showWindow(const QString &, const QString &, const QString &)));

    // No client: the tip comes back as the service's own card.
    emit host.onlineTipsInfo(QStringLiteral("1"), QStringLiteral("src"), QStringLiteral("nick"));
    // With no client connected, the tip is answered locally as a single showWindow carrying the
    // same three strings.
    QCOMPARE(showWindow.count(), 1);
    QCOMPARE(showWindow.takeFirst(), (QVariantList{"1", "src", "nick"}));

    DesktopClient client;
    QVERIFY(client.connectToService());
    // Waiting for the server's connection line makes sure the host has registered the client
    // before the next emits, so those tips go to the socket instead of coming back as showWindow.
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("----ZvServer onNewConnection--------")), kTimeout);
    emit host.onlineTipsInfo(QStringLiteral("2"), QStringLiteral("src"), QStringLiteral("nick"));
    emit host.openClientRoom(QStringLiteral("12"));
    QVERIFY(client.waitForMessages(2));
    // Relayed messages arrive as pipe-separated text: a tip as 104|id|src|nick and a room opening
    // as 106|room.
    QCOMPARE(client.messageTexts(), (QStringList{"104|2|src|nick", "106|12"}));
    QCOMPARE(showWindow.count(), 0);

    // This is the other direction: a status sent by the client resurfaces as showWindow with the
    // same three strings.
    client.clientStatus(QStringLiteral("3"), QStringLiteral("a.png"), QStringLiteral("n"));
    QVERIFY(showWindow.wait());
    QCOMPARE(showWindow.takeFirst(), (QVariantList{"3", "a.png", "n"}));
}

void tst_ZvServerProcessHost::startFailsWhileTheNameIsTaken()
{
    QLocalServer other;
    QVERIFY(other.listen(QStringLiteral("zv_service")));
    ZvServerProcessHost host;
    // Even with start() failing, a tip is still answered through showWindow, as when no client is
    // connected.
    QVERIFY(!host.start());
    QSignalSpy showWindow(&host, SIGNAL(showWindow(const QString &, const QString &, const QString &)));
    emit host.onlineTipsInfo(QStringLiteral("1"), QStringLiteral("src"), QStringLiteral("nick"));
    QCOMPARE(showWindow.count(), 1);
}

void tst_ZvServerProcessHost::shutDownStopsPlaybacksBeforeTheSdkCloses()
{
    HttpTestServer first;
    QVERIFY(startHangingOrigin(first));
    HttpTestServer second;
    QVERIFY(startHangingOrigin(second));
    DesktopClient client;
    // The host is on the heap so that its destruction happens after the log is cleared, and the
    // captured lines are then only those of shutdown.
    auto *host = new ZvServerProcessHost;
    QVERIFY(host->start());
    QVERIFY(client.connectToService());
    client.openP2pStream(QStringLiteral("r1"), streamUrl(first));
    client.openP2pStream(QStringLiteral("r2"), streamUrl(second));
    QTRY_VERIFY_WITH_TIMEOUT(first.openCount() == 1 && second.openCount() == 1, kTimeout);

    m_log->clear();
    delete host;
    QStringList steps;
    // Only the first two words of each stop or close line are kept, so the order can be compared
    // without the instance ids.
    for (const QString &line : m_log->lines()) {
        if (line.startsWith(QLatin1String("xp2p end ")) || line == QLatin1String("close xp2p sdk"))
            steps << line.section(QLatin1Char(' '), 0, 1);
    }
    QCOMPARE(steps, (QStringList{"xp2p end", "xp2p end", "close xp2p"}));
    // After shutdown, both origins must see their connections drop, and the client's socket must
    // end up disconnected.
    QTRY_VERIFY_WITH_TIMEOUT(first.openCount() == 0 && second.openCount() == 0, kTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(client.socket().state() == QLocalSocket::UnconnectedState, kTimeout);
}

QTEST_GUILESS_MAIN(tst_ZvServerProcessHost)
#include "tst_zvserverprocesshost.moc"
