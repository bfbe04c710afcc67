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
    LogCapture *m_log = nullptr;
};

void tst_ZvServerProcessHost::initTestCase()
{
    m_log = LogCapture::install();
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
    QSignalSpy showWindow(&host, SIGNAL(showWindow(const QString &, const QString &, const QString &)));

    // No client: the tip comes back as the service's own card.
    emit host.onlineTipsInfo(QStringLiteral("1"), QStringLiteral("src"), QStringLiteral("nick"));
    QCOMPARE(showWindow.count(), 1);
    QCOMPARE(showWindow.takeFirst(), (QVariantList{"1", "src", "nick"}));

    LinkClient client;
    QVERIFY(client.open());
    QVERIFY(waitFor([&] { return m_log->contains(QStringLiteral("----ZvServer onNewConnection--------")); }));
    emit host.onlineTipsInfo(QStringLiteral("2"), QStringLiteral("src"), QStringLiteral("nick"));
    emit host.openClientRoom(QStringLiteral("12"));
    QVERIFY(client.waitForMessages(2));
    QCOMPARE(client.messages, (QStringList{"104|2|src|nick", "106|12"}));
    QCOMPARE(showWindow.count(), 0);

    client.send(ZvServerChannel::buildFrame(MsgClientStatus, QStringLiteral("3"), QStringLiteral("a.png"), QStringLiteral("n")));
    QVERIFY(showWindow.wait());
    QCOMPARE(showWindow.takeFirst(), (QVariantList{"3", "a.png", "n"}));
}

void tst_ZvServerProcessHost::startFailsWhileTheNameIsTaken()
{
    QLocalServer other;
    QVERIFY(other.listen(QStringLiteral("zv_service")));
    ZvServerProcessHost host;
    QVERIFY(!host.start());
    QSignalSpy showWindow(&host, SIGNAL(showWindow(const QString &, const QString &, const QString &)));
    emit host.onlineTipsInfo(QStringLiteral("1"), QStringLiteral("src"), QStringLiteral("nick"));
    QCOMPARE(showWindow.count(), 1);
}

void tst_ZvServerProcessHost::shutDownStopsPlaybacksBeforeTheSdkCloses()
{
    HangingOrigin first;
    HangingOrigin second;
    LinkClient client;
    auto *host = new ZvServerProcessHost;
    QVERIFY(host->start());
    QVERIFY(client.open());
    client.send(ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("r1"), first.url())
                + ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("r2"), second.url()));
    QVERIFY(waitFor([&] { return first.open == 1 && second.open == 1; }));

    m_log->clear();
    delete host;
    QStringList steps;
    for (const QString &line : m_log->lines()) {
        if (line.startsWith(QLatin1String("xp2p end ")) || line == QLatin1String("close xp2p sdk"))
            steps << line.section(QLatin1Char(' '), 0, 1);
    }
    QCOMPARE(steps, (QStringList{"xp2p end", "xp2p end", "close xp2p"}));
    QVERIFY(waitFor([&] { return first.open == 0 && second.open == 0; }));
    QVERIFY(waitFor([&] { return client.socket.state() == QLocalSocket::UnconnectedState; }));
}

QTEST_GUILESS_MAIN(tst_ZvServerProcessHost)
#include "tst_zvserverprocesshost.moc"
