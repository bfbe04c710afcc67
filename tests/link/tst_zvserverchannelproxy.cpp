#include "linktestsupport.h"
#include "localconfig.h"
#include "logcapture.h"
#include "onlinetipsrequest.h"
#include "xp2pstreamrequest.h"
#include "zvserverprocesshost.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include <memory>
#include <vector>

#include <sys/resource.h>

// The proxy behind a real connection: the process host's server accepts the test's clients, the
// P2P stand-in plays the streams, and the real reminder poller takes the token and the switch.
class tst_ZvServerChannelProxy : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void replayReusesTheRoomsPlayback();
    void twoRoomsAreTaggedApart();
    void resultAfterCloseIsDropped();
    void disconnectStopsEveryPlayback();
    void clientStatus_data();
    void clientStatus();
    void tipsAndOpenRoomReachTheClient();
    void otherTypesHaveNoEffect();
    void userToken_data();
    void userToken();
    void broadcastAttention();
    void burstIsAnsweredInFull_data();
    void burstIsAnsweredInFull();
    void fullSdkAnswersWithFailure();

private:
    static QTimer *pollTimer(OnlineTipsRequest *poller);
    void writeClientConfig(bool isBroadcastAttention);
    bool waitForLog(const QString &text) { return waitFor([&] { return m_log->contains(text); }); }

    // Every poller this test has seen; the service keeps replaced ones for good, the test frees them.
    OnlineTipsRequest *seen(OnlineTipsRequest *poller)
    {
        m_pollers.insert(poller);
        return poller;
    }

    ZvServerProcessHost *m_host = nullptr;
    LogCapture *m_log = nullptr;
    QSet<OnlineTipsRequest *> m_pollers;
    QString m_clientConfigPath;
};

QTimer *tst_ZvServerChannelProxy::pollTimer(OnlineTipsRequest *poller)
{
    // The poll timer is the poller's repeating child timer.
    for (QTimer *timer : poller->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!timer->isSingleShot())
            return timer;
    }
    return nullptr;
}

void tst_ZvServerChannelProxy::writeClientConfig(bool isBroadcastAttention)
{
    QSettings settings(m_clientConfigPath, QSettings::IniFormat);
    settings.setValue(QStringLiteral("userInfo/isBroadcastAttention"), isBroadcastAttention);
    settings.setValue(QStringLiteral("userInfo/marker"), QStringLiteral("client"));
}

void tst_ZvServerChannelProxy::initTestCase()
{
    // The service's own name, so that its data folder maps to the desktop client's.
    QCoreApplication::setApplicationName(QStringLiteral("zv_service"));
    m_clientConfigPath = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                         + QStringLiteral("/zv_PCClient/config.ini");
    QCOMPARE(LocalConfig::clientConfigPath(), m_clientConfigPath);
    QVERIFY(QDir().mkpath(QFileInfo(m_clientConfigPath).path()));

    m_log = LogCapture::install();

    m_host = new ZvServerProcessHost;
    QVERIFY(m_host->start());
    QVERIFY(seen(OnlineTipsRequest::getInstance(m_host, QStringLiteral("first-token"))));
}

void tst_ZvServerChannelProxy::cleanupTestCase()
{
    qDeleteAll(m_pollers);
    delete m_host;
}

void tst_ZvServerChannelProxy::init()
{
    m_log->clear();
}

void tst_ZvServerChannelProxy::replayReusesTheRoomsPlayback()
{
    LinkClient client;
    QVERIFY(client.open());
    AnsweringOrigin answering;
    HangingOrigin hanging;

    client.send(ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("r"), QStringLiteral("ftp://origin/x")));
    QVERIFY(client.waitForMessages(1));
    QCOMPARE(client.messages.at(0), QStringLiteral("101|-100|r|ftp://origin/x"));

    client.send(ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("r"), answering.url()));
    QVERIFY(client.waitForMessages(2));
    QVERIFY2(client.messages.at(1).startsWith(QStringLiteral("101|0|r|http://127.0.0.1:")), qPrintable(client.messages.at(1)));

    client.send(ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("r"), hanging.url()));
    QVERIFY(waitFor([&] { return hanging.open == 1; }));
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 1);

    // The pending playback is stopped before the next URL is played.
    client.send(ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("r"), QStringLiteral("")));
    QVERIFY(client.waitForMessages(3));
    QCOMPARE(client.messages.at(2), QStringLiteral("101|-100|r|"));
    QVERIFY(waitFor([&] { return hanging.open == 0; }));
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 0);

    // start/end of each SDK playback: a failure stops its own playback; a replay stops the
    // pending one before it plays.
    QStringList steps;
    for (const QString &line : m_log->lines()) {
        if (line.startsWith(QLatin1String("xp2p start id")) || line.startsWith(QLatin1String("xp2p end ")))
            steps << line.section(QLatin1Char(' '), 1, 1);
    }
    QCOMPARE(steps, (QStringList{"start", "end", "start", "end", "start", "end", "start", "end"}));
    QCOMPARE(client.messages.size(), 3);
}

void tst_ZvServerChannelProxy::twoRoomsAreTaggedApart()
{
    LinkClient client;
    QVERIFY(client.open());
    client.send(ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("r1"), QStringLiteral("ftp://a"))
                + ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("r2"), QStringLiteral("")));
    QVERIFY(client.waitForMessages(2));
    QStringList messages = client.messages;
    messages.sort();
    QCOMPARE(messages, (QStringList{"101|-100|r1|ftp://a", "101|-100|r2|"}));
}

void tst_ZvServerChannelProxy::resultAfterCloseIsDropped()
{
    LinkClient client;
    QVERIFY(client.open());
    // The failure of "r" is reported by the SDK at once, but the room is closed in the same delivery.
    client.send(ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("r"), QStringLiteral("ftp://x"))
                + ZvServerChannel::buildFrame(MsgCloseP2pStream, QStringLiteral("r"))
                + ZvServerChannel::buildFrame(MsgCloseP2pStream, QStringLiteral("never opened")));
    QVERIFY(waitForLog(QStringLiteral("xp2p end ")));
    client.send(ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("marker"), QStringLiteral("")));
    QVERIFY(client.waitForMessages(1));
    QCOMPARE(client.messages, QStringList{"101|-100|marker|"});
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 0);
}

void tst_ZvServerChannelProxy::disconnectStopsEveryPlayback()
{
    HangingOrigin first;
    HangingOrigin second;
    {
        LinkClient client;
        QVERIFY(client.open());
        client.send(ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("r1"), first.url())
                    + ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("r2"), second.url()));
        QVERIFY(waitFor([&] { return first.open == 1 && second.open == 1; }));
        QCOMPARE(Xp2pStreamRequest::instanceCount(), 2);
    }
    QVERIFY(waitFor([&] { return first.open == 0 && second.open == 0; }));
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 0);
    QCOMPARE(m_log->lines().filter(QRegularExpression(QStringLiteral("^xp2p end "))).size(), 2);
}

void tst_ZvServerChannelProxy::clientStatus_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QStringList>("shown");

    QTest::newRow("room") << ZvServerChannel::buildFrame(MsgClientStatus, QStringLiteral("42"), QStringLiteral("http://img/a.png"),
                                                         QStringLiteral("\u4e3b\u64ad"))
                          << QStringList{"42", "http://img/a.png", "\u4e3b\u64ad"};
    QTest::newRow("empty room") << ZvServerChannel::buildFrame(MsgClientStatus, QStringLiteral(""), QStringLiteral("src"),
                                                               QStringLiteral("nick"))
                                << QStringList{};
    QTest::newRow("room only") << ZvServerChannel::buildFrame(MsgClientStatus, QStringLiteral("42"))
                               << QStringList{"42", "", ""};
}

void tst_ZvServerChannelProxy::clientStatus()
{
    QFETCH(QByteArray, frame);
    QFETCH(QStringList, shown);

    LinkClient client;
    QVERIFY(client.open());
    QSignalSpy showWindow(m_host, SIGNAL(showWindow(const QString &, const QString &, const QString &)));
    client.send(frame);
    QVERIFY(waitForLog(QStringLiteral("has Received Client Status ")));
    if (shown.isEmpty()) {
        QCOMPARE(showWindow.count(), 0);
    } else {
        QCOMPARE(showWindow.count(), 1);
        QCOMPARE(showWindow.first(), (QVariantList{shown.at(0), shown.at(1), shown.at(2)}));
    }
    QVERIFY(client.messages.isEmpty());
}

void tst_ZvServerChannelProxy::tipsAndOpenRoomReachTheClient()
{
    LinkClient client;
    QVERIFY(client.open());
    QVERIFY(waitForLog(QStringLiteral("----ZvServer onNewConnection--------")));

    emit m_host->onlineTipsInfo(QStringLiteral("7"), QStringLiteral("http://img/7.png"), QStringLiteral("nick"));
    emit m_host->openClientRoom(QStringLiteral("12"));
    QVERIFY(client.waitForMessages(2));
    QCOMPARE(client.messages.at(0), QStringLiteral("104|7|http://img/7.png|nick"));
    QCOMPARE(client.frames.at(1).toHex(' '), QByteArray("00 00 00 0c 00 00 00 6a 00 00 00 04 00 31 00 32"));
    QVERIFY(m_log->contains(QStringLiteral("----onlineTipsInfoSlot--------7http://img/7.pngnick")));
    QVERIFY(m_log->contains(QStringLiteral("----openClientRoom--------12")));
}

void tst_ZvServerChannelProxy::otherTypesHaveNoEffect()
{
    LinkClient client;
    QVERIFY(client.open());
    QSignalSpy showWindow(m_host, SIGNAL(showWindow(const QString &, const QString &, const QString &)));
    OnlineTipsRequest *poller = OnlineTipsRequest::getInstance();
    client.send(ZvServerChannel::buildFrame(MsgOnlineTipsInfo, QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"))
                + ZvServerChannel::buildFrame(MsgP2pStreamResult, qint32(0), QStringLiteral("r"), QStringLiteral("s"))
                + ZvServerChannel::buildFrame(MsgOpenClientRoom, QStringLiteral("12"))
                + ZvServerChannel::buildFrame(LinkMessageType(999), QStringLiteral("x"))
                + ZvServerChannel::buildFrame(MsgClientStatus, QStringLiteral("marker")));
    QVERIFY(showWindow.wait());
    QCOMPARE(showWindow.count(), 1);
    QCOMPARE(showWindow.first().first().toString(), QStringLiteral("marker"));
    QVERIFY(client.messages.isEmpty());
    QCOMPARE(OnlineTipsRequest::getInstance(), poller);
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 0);
}

void tst_ZvServerChannelProxy::userToken_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("isBroadcastAttention");

    QTest::newRow("token, reminders on") << QStringLiteral("secret-token-on") << true;
    QTest::newRow("token, reminders off") << QStringLiteral("secret-token-off") << false;
    QTest::newRow("empty token") << QString() << true;
}

void tst_ZvServerChannelProxy::userToken()
{
    QFETCH(QString, token);
    QFETCH(bool, isBroadcastAttention);

    writeClientConfig(isBroadcastAttention);
    const QString otherPath = QDir::currentPath() + QStringLiteral("/other.ini");
    {
        QSettings other(otherPath, QSettings::IniFormat);
        other.setValue(QStringLiteral("userInfo/marker"), QStringLiteral("other"));
    }
    LocalConfig::setPath(otherPath);

    OnlineTipsRequest *before = OnlineTipsRequest::getInstance();
    before->updateToken(QStringLiteral("running-token"));
    OnlineTipsRequest *running = seen(OnlineTipsRequest::getInstance());
    running->startRequest(300000);
    QVERIFY(pollTimer(running)->isActive());

    LinkClient client;
    QVERIFY(client.open());
    client.send(ZvServerChannel::buildFrame(MsgUpdateUserToken, token));
    QVERIFY(waitForLog(token.isEmpty() ? QStringLiteral("update user token stopRequest ")
                                       : QStringLiteral("update user token startRequest ")));

    QVERIFY(!pollTimer(running)->isActive());
    const QString marker = LocalConfig::instance()->readParamAsString(QStringLiteral("userInfo"), QStringLiteral("marker"));
    if (token.isEmpty()) {
        QCOMPARE(OnlineTipsRequest::getInstance(), running);
        QCOMPARE(marker, QStringLiteral("other"));
    } else {
        OnlineTipsRequest *current = seen(OnlineTipsRequest::getInstance());
        QVERIFY(current != running);
        QCOMPARE(pollTimer(current)->isActive(), isBroadcastAttention);
        if (isBroadcastAttention)
            QCOMPARE(pollTimer(current)->interval(), 300000);
        QCOMPARE(marker, QStringLiteral("client"));
    }
    QVERIFY(m_log->contains(QStringLiteral(" update user token ")));
    for (const QString &line : m_log->lines())
        QVERIFY2(token.isEmpty() || !line.contains(token), qPrintable(line));
}

void tst_ZvServerChannelProxy::broadcastAttention()
{
    OnlineTipsRequest::getInstance()->updateToken(QStringLiteral("attention-token"));
    OnlineTipsRequest *poller = seen(OnlineTipsRequest::getInstance());
    QVERIFY(!pollTimer(poller)->isActive());

    LinkClient client;
    QVERIFY(client.open());
    client.send(ZvServerChannel::buildFrame(MsgBroadcastAttention, true));
    QVERIFY(waitForLog(QStringLiteral("broadcastAttention startRequest ")));
    QVERIFY(m_log->contains(QStringLiteral(" isBroadcastAttention 1")));
    QVERIFY(pollTimer(poller)->isActive());
    QCOMPARE(pollTimer(poller)->interval(), 300000);

    client.send(ZvServerChannel::buildFrame(MsgBroadcastAttention, false));
    QVERIFY(waitForLog(QStringLiteral("broadcastAttention stopRequest ")));
    QVERIFY(m_log->contains(QStringLiteral(" isBroadcastAttention 0")));
    QVERIFY(!pollTimer(poller)->isActive());

    m_log->clear();
    client.send(ZvServerChannel::buildFrame(MsgBroadcastAttention, true));
    QVERIFY(waitForLog(QStringLiteral("broadcastAttention startRequest ")));
    QVERIFY(pollTimer(poller)->isActive());
    QCOMPARE(OnlineTipsRequest::getInstance(), poller);
}

void tst_ZvServerChannelProxy::burstIsAnsweredInFull_data()
{
    QTest::addColumn<int>("clients");
    QTest::newRow("1000 clients, one request each") << 1000;
    QTest::newRow("one client, 1000 requests in one write") << 1;
}

// 1000 requests written before the service handles any: each is answered once, with its room.
// Plays of an empty URL fail at once; a burst may also meet every SDK instance in use (-101).
void tst_ZvServerChannelProxy::burstIsAnsweredInFull()
{
    QFETCH(int, clients);
    const int requests = 1000;

    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    QVERIFY2(files.rlim_cur > rlim_t(2 * clients + 200), "too few file descriptors for the clients");

    std::vector<std::unique_ptr<LinkClient>> links;
    for (int i = 0; i < clients; ++i) {
        links.push_back(std::make_unique<LinkClient>());
        QVERIFY(links.back()->open());
        QCoreApplication::processEvents();
    }
    QVERIFY(waitFor([&] { return m_log->lines().count(QStringLiteral("----ZvServer onNewConnection--------")) == clients; }));

    for (int i = 0; i < clients; ++i) {
        QByteArray frames;
        for (int r = i; r < requests; r += clients)
            frames += ZvServerChannel::buildFrame(MsgOpenP2pStream, QString::number(r), QString());
        links[size_t(i)]->send(frames);
    }
    const auto answers = [&] {
        int n = 0;
        for (const auto &link : links)
            n += link->messages.size();
        return n;
    };
    QVERIFY2(waitFor([&] { return answers() == requests; }, 120000), qPrintable(QString::number(answers())));

    QSet<QString> rooms;
    int noInstance = 0;
    for (int i = 0; i < clients; ++i) {
        for (const QString &message : qAsConst(links[size_t(i)]->messages)) {
            const QStringList fields = message.split(QLatin1Char('|'));
            QCOMPARE(fields.size(), 4);
            QCOMPARE(fields.at(0), QStringLiteral("101"));
            QVERIFY2(fields.at(1) == QLatin1String("-100") || fields.at(1) == QLatin1String("-101"), qPrintable(message));
            noInstance += fields.at(1) == QLatin1String("-101") ? 1 : 0;
            QCOMPARE(fields.at(2).toInt() % clients, i);
            rooms.insert(fields.at(2));
        }
    }
    QCOMPARE(rooms.size(), requests);
    qInfo("%d of %d answered -101", noInstance, requests);
    QVERIFY(waitFor([] { return Xp2pStreamRequest::instanceCount() == 0; }));
}

// One client holds every SDK instance with playbacks that wait for their origin: another client's
// request is answered with -101 at once, and is played again once a place is free.
void tst_ZvServerChannelProxy::fullSdkAnswersWithFailure()
{
    HangingOrigin origin;
    LinkClient holder;
    LinkClient other;
    QVERIFY(holder.open());
    QVERIFY(other.open());
    QByteArray frames;
    for (int i = 0; i < 64; ++i)
        frames += ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("h%1").arg(i), origin.url());
    holder.send(frames);
    QVERIFY(waitFor([&] { return origin.open == 64; }));
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 64);

    other.send(ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("o"), origin.url()));
    QVERIFY(other.waitForMessages(1));
    QCOMPARE(other.messages, QStringList{QStringLiteral("101|-101|o|") + origin.url()});
    QVERIFY(m_log->contains(QStringLiteral("xp2p no instance for the play, answering -101")));

    holder.send(ZvServerChannel::buildFrame(MsgCloseP2pStream, QStringLiteral("h0")));
    QVERIFY(waitFor([] { return Xp2pStreamRequest::instanceCount() == 63; }));
    other.send(ZvServerChannel::buildFrame(MsgOpenP2pStream, QStringLiteral("o"), origin.url()));
    QVERIFY(waitFor([&] { return origin.accepted == 65; }));
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 64);
    QVERIFY(holder.messages.isEmpty());
    QCOMPARE(other.messages.size(), 1);
}

QTEST_GUILESS_MAIN(tst_ZvServerChannelProxy)
#include "tst_zvserverchannelproxy.moc"
