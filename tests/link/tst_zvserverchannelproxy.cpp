/*
 * Tests ZvServerChannelProxy end to end through ZvServerProcessHost. DesktopClient objects connect
 * to the host's server, send frames and collect the answers, while HTTP test servers and
 * StreamOrigin act as stream origins. The tests check how stream requests are answered with type
 * 101 results, and how playbacks (Xp2pStreamRequest) are kept, replaced and released per room and
 * per connection. They also check how client status, user token and broadcast attention frames
 * reach the host's signals and the OnlineTipsRequest singleton. One host, one poller singleton and
 * one LogCapture are shared across tests, and init() clears the log before each test.
 */
#include "desktopclient.h"
#include "linkframes.h"
#include "linktestsupport.h"
#include "localconfig.h"
#include "logcapture.h"
#include "onlinetipsrequest.h"
#include "streamorigin.h"
#include "xp2pstreamrequest.h"
#include "zvserverchannelproxy.h"
#include "zvserverprocesshost.h"

#include <QDir>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <dirent.h>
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
    void failedPlaybacksAreNotKept();
    void endedPlaybacksAreNotKept();
    void clientStatus_data();
    void clientStatus();
    void tipsAndOpenRoomReachTheClient();
    void otherTypesHaveNoEffect();
    void userToken_data();
    void userToken();
    void broadcastAttention();
    void tokenUpdatesLeaveOnePoller();
    void burstIsAnsweredInFull_data();
    void burstIsAnsweredInFull();
    void fullSdkAnswersWithFailure();

private:
    // Used on any poller the singleton hands out, including ones made during a test.
    static QTimer *pollTimer(OnlineTipsRequest *poller);
    void writeClientConfig(bool isBroadcastAttention);

    // Made in initTestCase and deleted last in cleanupTestCase; tests find proxies and playbacks
    // among its children.
    ZvServerProcessHost *m_host = nullptr;
    QScopedPointer<LogCapture> m_log;
    // The desktop client's config.ini under the generic data location, which must match
    // LocalConfig::clientConfigPath().
    QString m_clientConfigPath;
};

namespace {

// Descriptors this process holds open (the one that lists them not counted).
int openDescriptors()
{
    // Counts the entries of /proc/self/fd, skipping "." and "..". Opening the directory takes a
    // descriptor of its own, which the final - 1 removes. Returns -1 if the directory cannot be
    // opened.
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(dir))
        count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
    return count - 1;
}

} // namespace

// Returns the first direct child QTimer that is not single-shot, or null. Callers use the result
// directly, so the poller must have such a timer.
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
    // QSettings saves when it goes out of scope at the end of the method. The "client" marker lets
    // userToken tell which file LocalConfig read afterwards.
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
    // The service must look in the same file this test writes to.
    QCOMPARE(LocalConfig::clientConfigPath(), m_clientConfigPath);
    QVERIFY(QDir().mkpath(QFileInfo(m_clientConfigPath).path()));

    m_log.reset(new LogCapture);

    m_host = new ZvServerProcessHost;
    QVERIFY(m_host->start());
    // The poller singleton is made once here with the host and a first token. Later tests replace
    // or reuse it through getInstance().
    QVERIFY(OnlineTipsRequest::getInstance(m_host, QStringLiteral("first-token")));
}

void tst_ZvServerChannelProxy::cleanupTestCase()
{
    // The current poller singleton is deleted before the host.
    delete OnlineTipsRequest::getInstance();
    delete m_host;
}

void tst_ZvServerChannelProxy::init()
{
    // Each test's log checks see only its own lines.
    m_log->clear();
}

// Plays room "r" four times. An ftp URL fails with -100; an answering origin succeeds with a local
// http URL; a hanging origin leaves a playback pending; and an empty URL must first stop that
// pending playback before failing.
void tst_ZvServerChannelProxy::replayReusesTheRoomsPlayback()
{
    DesktopClient client;
    QVERIFY(client.connectToService());
    HttpTestServer answering;
    answering.setResponse(200, QByteArrayLiteral("FLV"), QByteArrayLiteral("video/x-flv"));
    QVERIFY(answering.start());
    HttpTestServer hanging;
    QVERIFY(startHangingOrigin(hanging));

    client.openP2pStream(QStringLiteral("r"), QStringLiteral("ftp://origin/x"));
    QVERIFY(client.waitForMessages(1));
    QCOMPARE(client.messageTexts().at(0), QStringLiteral("101|-100|r|ftp://origin/x"));

    client.openP2pStream(QStringLiteral("r"), streamUrl(answering));
    QVERIFY(client.waitForMessages(2));
    QVERIFY2(client.messageTexts().at(1).startsWith(QStringLiteral("101|0|r|http://127.0.0.1:")), qPrintable(client.messageTexts().at(1)));

    client.openP2pStream(QStringLiteral("r"), streamUrl(hanging));
    QTRY_VERIFY_WITH_TIMEOUT(hanging.openCount() == 1, kTimeout);
    // The hanging origin's connection stays open, so exactly one playback is alive.
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 1);

    // The pending playback is stopped before the next URL is played.
    client.openP2pStream(QStringLiteral("r"), QStringLiteral(""));
    QVERIFY(client.waitForMessages(3));
    QCOMPARE(client.messageTexts().at(2), QStringLiteral("101|-100|r|"));
    QTRY_VERIFY_WITH_TIMEOUT(hanging.openCount() == 0, kTimeout);
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 0);

    // start/end of each SDK playback: a failure stops its own playback; a replay stops the
    // pending one before it plays.
    QStringList steps;
    // Lines such as "xp2p start id ..." and "xp2p end ..." are cut down to their second word, so
    // one start/end pair shows per play: four plays, eight steps.
    for (const QString &line : m_log->lines()) {
        if (line.startsWith(QLatin1String("xp2p start id")) || line.startsWith(QLatin1String("xp2p end ")))
            steps << line.section(QLatin1Char(' '), 1, 1);
    }
    QCOMPARE(steps, (QStringList{"start", "end", "start", "end", "start", "end", "start", "end"}));
    // The hanging play was answered with nothing before it was replaced.
    QCOMPARE(client.messageTexts().size(), 3);
}

// Both plays fail at once and their answers can come in either order, so the texts are sorted
// before they are compared.
void tst_ZvServerChannelProxy::twoRoomsAreTaggedApart()
{
    DesktopClient client;
    QVERIFY(client.connectToService());
    client.openP2pStream(QStringLiteral("r1"), QStringLiteral("ftp://a"));
    client.openP2pStream(QStringLiteral("r2"), QStringLiteral(""));
    QVERIFY(client.waitForMessages(2));
    QStringList messages = client.messageTexts();
    messages.sort();
    QCOMPARE(messages, (QStringList{"101|-100|r1|ftp://a", "101|-100|r2|"}));
}

void tst_ZvServerChannelProxy::resultAfterCloseIsDropped()
{
    DesktopClient client;
    QVERIFY(client.connectToService());
    // The failure of "r" is reported by the SDK at once, but the room is closed in the same delivery.
    client.sendRaw(linkFrame(DesktopClient::OpenP2pStream, QStringLiteral("r"), QStringLiteral("ftp://x"))
                   + linkFrame(DesktopClient::CloseP2pStream, QStringLiteral("r"))
                   + linkFrame(DesktopClient::CloseP2pStream, QStringLiteral("never opened")));
    // Waits until the SDK playback for "r" has ended.
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("xp2p end ")), kTimeout);
    // On a busy machine the first frame can use up the channel's turn, and the failure is then
    // handled before the close (and logged): its 101 goes out rightly. Once closed, it is dropped
    // unheard.
    const bool failedBeforeClose = m_log->contains(QStringLiteral("xp2p error failed"));
    // The marker's answer comes after any earlier answer, so once it arrives the list is complete.
    // Closing a room that was never opened adds nothing.
    client.openP2pStream(QStringLiteral("marker"), QStringLiteral(""));
    QStringList expected{"101|-100|marker|"};
    if (failedBeforeClose)
        expected.prepend(QStringLiteral("101|-100|r|ftp://x"));
    QVERIFY(client.waitForMessages(expected.size()));
    QCOMPARE(client.messageTexts(), expected);
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 0);
}

// Leaving the inner block destroys the client. The service must then close both origin connections
// and log exactly two ends.
void tst_ZvServerChannelProxy::disconnectStopsEveryPlayback()
{
    HttpTestServer first;
    QVERIFY(startHangingOrigin(first));
    HttpTestServer second;
    QVERIFY(startHangingOrigin(second));
    {
        DesktopClient client;
        QVERIFY(client.connectToService());
        client.openP2pStream(QStringLiteral("r1"), streamUrl(first));
        client.openP2pStream(QStringLiteral("r2"), streamUrl(second));
        QTRY_VERIFY_WITH_TIMEOUT(first.openCount() == 1 && second.openCount() == 1, kTimeout);
        QCOMPARE(Xp2pStreamRequest::instanceCount(), 2);
    }
    QTRY_VERIFY_WITH_TIMEOUT(first.openCount() == 0 && second.openCount() == 0, kTimeout);
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 0);
    QCOMPARE(m_log->lines().filter(QRegularExpression(QStringLiteral("^xp2p end "))).size(), 2);
}

// A client may name a new room in every request: what failed is not held for it, what plays is.
void tst_ZvServerChannelProxy::failedPlaybacksAreNotKept()
{
    HttpTestServer hanging;
    QVERIFY(startHangingOrigin(hanging));
    DesktopClient client;
    QVERIFY(client.connectToService());
    client.openP2pStream(QStringLiteral("live"), streamUrl(hanging));
    QTRY_VERIFY_WITH_TIMEOUT(hanging.openCount() == 1, kTimeout);

    // Each request names a new room with a 1000-character URL of x's, and each is answered. Of all
    // the playbacks, only the "live" one may stay among the proxy's children.
    const int rooms = 200;
    for (int i = 0; i < rooms; ++i)
        client.openP2pStream(QStringLiteral("r%1").arg(i), QString(1000, QLatin1Char('x')));
    QVERIFY(client.waitForMessages(rooms));

    // One client, one proxy.
    const QList<ZvServerChannelProxy *> proxies = m_host->findChildren<ZvServerChannelProxy *>();
    QCOMPARE(proxies.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(proxies.first()->findChildren<Xp2pStreamRequest *>().size(), 1, kTimeout);
    QCOMPARE(proxies.first()->findChildren<Xp2pStreamRequest *>().first()->roomId(), QStringLiteral("live"));

    // A failed room plays again, and closing it afterwards is quiet.
    client.openP2pStream(QStringLiteral("r0"), QString());
    client.closeP2pStream(QStringLiteral("r1"));
    QVERIFY(client.waitForMessages(rooms + 1));
    QCOMPARE(client.messageTexts().last(), QStringLiteral("101|-100|r0|"));
}

// A client plays room after room, each stream read to its end: an ended playback is released as a
// failed one is, with no message to the client, and leaves no descriptor behind.
void tst_ZvServerChannelProxy::endedPlaybacksAreNotKept()
{
    // Each play serves 4096 bytes and then ends.
    OriginReply reply;
    reply.length = 4096;
    StreamOrigin origin(reply);
    DesktopClient client;
    QVERIFY(client.connectToService());
    // Every playback object of the service: each is a child of its client's proxy.
    const auto playbacks = [this] { return m_host->findChildren<Xp2pStreamRequest *>().size(); };

    const int rooms = 300;
    // Stays -1 until the first round sets the baseline.
    int descriptors = -1;
    for (int i = 0; i < rooms; ++i) {
        const QString room = QStringLiteral("r%1").arg(i);
        client.openP2pStream(room, origin.url());
        QVERIFY(client.waitForMessages(i + 1));
        const QString answer = client.messageTexts().at(i);
        QVERIFY2(answer.startsWith(QStringLiteral("101|0|%1|http://127.0.0.1:").arg(room)), qPrintable(answer));
        StreamPlayer player;
        // The relay URL is everything after the third '|' of a "101|0|room|url" answer.
        QVERIFY(player.open(answer.section(QLatin1Char('|'), 3)));
        QCOMPARE(player.readStreamToEnd(), qint64(reply.length));
        if (i == 0) {
            // What the first play sets up for good (relay thread, TLS library) is not counted.
            player.close();
            QTRY_COMPARE_WITH_TIMEOUT(playbacks(), 0, kTimeout);
            // Taken only after the first play has been released, so every later play must leave
            // the count where it was.
            descriptors = openDescriptors();
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(playbacks(), 0, kTimeout);
    // What an earlier test left behind may still close meanwhile; none of the plays may stay open.
    QTRY_VERIFY_WITH_TIMEOUT(openDescriptors() <= descriptors, kTimeout);
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 0);
    // One "ended" event per room, and none of them is answered to the client.
    QCOMPARE(m_log->lines().filter(QRegularExpression(QStringLiteral("^xp2p event ended "))).size(), rooms);

    // An ended room has nothing to stop, and plays again afresh.
    m_log->clear();
    // An ended room logs no "xp2p end" on close, and playing it again makes exactly one new
    // playback.
    client.closeP2pStream(QStringLiteral("r0"));
    client.openP2pStream(QStringLiteral("r0"), origin.url());
    QVERIFY(client.waitForMessages(rooms + 1));
    QVERIFY(client.messageTexts().last().startsWith(QStringLiteral("101|0|r0|http://127.0.0.1:")));
    QCOMPARE(client.messageTexts().size(), rooms + 1);
    QCOMPARE(playbacks(), 1);
    QVERIFY(!m_log->contains(QStringLiteral("xp2p end ")));
}

void tst_ZvServerChannelProxy::clientStatus_data()
{
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QStringList>("shown");

    // A full status is shown as sent; an empty room shows nothing; a frame with only the room
    // shows the room with two empty strings.
    QTest::newRow("room") << QStringList{"42", "http://img/a.png", "\u4e3b\u64ad"}
                          << QStringList{"42", "http://img/a.png", "\u4e3b\u64ad"};
    QTest::newRow("empty room") << QStringList{"", "src", "nick"} << QStringList{};
    QTest::newRow("room only") << QStringList{"42"} << QStringList{"42", "", ""};
}

void tst_ZvServerChannelProxy::clientStatus()
{
    QFETCH(QStringList, fields);
    QFETCH(QStringList, shown);

    DesktopClient client;
    QVERIFY(client.connectToService());
    QSignalSpy showWindow(m_host, SIGNAL(showWindow(const QString &, const QString &, const QString &)));
    // Only a full row goes through clientStatus(). A shorter row is sent raw with just the room,
    // so the proxy reads past the end of the frame.
    if (fields.size() == 3)
        client.clientStatus(fields.at(0), fields.at(1), fields.at(2));
    else
        client.sendRaw(linkFrame(DesktopClient::ClientStatus, fields.at(0))); // cut short on purpose
    // This log line marks the status as handled, so showWindow has fired by then if it is going to
    // fire.
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("has Received Client Status ")), kTimeout);
    if (shown.isEmpty()) {
        QCOMPARE(showWindow.count(), 0);
    } else {
        QCOMPARE(showWindow.count(), 1);
        QCOMPARE(showWindow.first(), (QVariantList{shown.at(0), shown.at(1), shown.at(2)}));
    }
    // A status frame gets no answer.
    QVERIFY(client.messageTexts().isEmpty());
}

void tst_ZvServerChannelProxy::tipsAndOpenRoomReachTheClient()
{
    DesktopClient client;
    QVERIFY(client.connectToService());
    // Waits until the connection is logged, so that it is set up when the host's signals are
    // emitted.
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("----ZvServer onNewConnection--------")), kTimeout);

    emit m_host->onlineTipsInfo(QStringLiteral("7"), QStringLiteral("http://img/7.png"), QStringLiteral("nick"));
    emit m_host->openClientRoom(QStringLiteral("12"));
    QVERIFY(client.waitForMessages(2));
    QCOMPARE(client.messageTexts().at(0), QStringLiteral("104|7|http://img/7.png|nick"));
    // The same bytes as the "106 room 12" row of the channel test.
    QCOMPARE(client.frames().at(1).toHex(' '), QByteArray("00 00 00 0c 00 00 00 6a 00 00 00 04 00 31 00 32"));
    // The logged fields are joined with no separator.
    QVERIFY(m_log->contains(QStringLiteral("----onlineTipsInfoSlot--------7http://img/7.pngnick")));
    QVERIFY(m_log->contains(QStringLiteral("----openClientRoom--------12")));
}

void tst_ZvServerChannelProxy::otherTypesHaveNoEffect()
{
    DesktopClient client;
    QVERIFY(client.connectToService());
    QSignalSpy showWindow(m_host, SIGNAL(showWindow(const QString &, const QString &, const QString &)));
    OnlineTipsRequest *poller = OnlineTipsRequest::getInstance();
    // Types the client never sends, then a short 103 as the marker.
    client.sendRaw(linkFrame(DesktopClient::OnlineTipsInfo, QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"))
                   + linkFrame(DesktopClient::P2pStreamResult, qint32(0), QStringLiteral("r"), QStringLiteral("s"))
                   + linkFrame(DesktopClient::OpenClientRoom, QStringLiteral("12"))
                   + linkFrame(999, QStringLiteral("x"))
                   + linkFrame(DesktopClient::ClientStatus, QStringLiteral("marker")));
    QVERIFY(showWindow.wait());
    QCOMPARE(showWindow.count(), 1);
    QCOMPARE(showWindow.first().first().toString(), QStringLiteral("marker"));
    QVERIFY(client.messageTexts().isEmpty());
    QCOMPARE(OnlineTipsRequest::getInstance(), poller);
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 0);
}

void tst_ZvServerChannelProxy::userToken_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("isBroadcastAttention");

    QTest::newRow("token, reminders on") << QStringLiteral("secret-token-on") << true;
    QTest::newRow("token, reminders off") << QStringLiteral("secret-token-off") << false;
    // An empty token must stop polling rather than start it.
    QTest::newRow("empty token") << QString() << true;
}

void tst_ZvServerChannelProxy::userToken()
{
    QFETCH(QString, token);
    QFETCH(bool, isBroadcastAttention);

    writeClientConfig(isBroadcastAttention);
    // LocalConfig is pointed at another file whose marker is "other". The marker read afterwards
    // shows whether the update switched LocalConfig to the client's config file ("client") or left
    // it alone.
    const QString otherPath = QDir::currentPath() + QStringLiteral("/other.ini");
    {
        QSettings other(otherPath, QSettings::IniFormat);
        other.setValue(QStringLiteral("userInfo/marker"), QStringLiteral("other"));
    }
    LocalConfig::setPath(otherPath);

    OnlineTipsRequest *before = OnlineTipsRequest::getInstance();
    // The singleton is fetched again after updateToken(), and its polling is started with a 300000
    // ms interval. The QPointer turns null if it is later deleted.
    before->updateToken(QStringLiteral("running-token"));
    QPointer<OnlineTipsRequest> running = OnlineTipsRequest::getInstance();
    running->startRequest(300000);
    QVERIFY(pollTimer(running)->isActive());

    DesktopClient client;
    QVERIFY(client.connectToService());
    client.updateUserToken(token);
    // The log line expected depends on whether the token is empty.
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(token.isEmpty() ? QStringLiteral("update user token stopRequest ")
                                       : QStringLiteral("update user token startRequest ")), kTimeout);

    const QString marker = LocalConfig::instance()->readParamAsString(QStringLiteral("userInfo"), QStringLiteral("marker"));
    if (token.isEmpty()) {
        // An empty token keeps the same poller, with its timer stopped.
        QCOMPARE(OnlineTipsRequest::getInstance(), running.data());
        QVERIFY(!pollTimer(running)->isActive());
        QCOMPARE(marker, QStringLiteral("other"));
    } else {
        // The replaced poller had no request out: it goes.
        QTRY_VERIFY(running.isNull());
        OnlineTipsRequest *current = OnlineTipsRequest::getInstance();
        // The new poller polls only when the client's config has isBroadcastAttention set.
        QCOMPARE(pollTimer(current)->isActive(), isBroadcastAttention);
        if (isBroadcastAttention)
            QCOMPARE(pollTimer(current)->interval(), 300000);
        QCOMPARE(marker, QStringLiteral("client"));
    }
    QVERIFY(m_log->contains(QStringLiteral(" update user token ")));
    // No log line may contain a nonempty token.
    for (const QString &line : m_log->lines())
        QVERIFY2(token.isEmpty() || !line.contains(token), qPrintable(line));
}

void tst_ZvServerChannelProxy::broadcastAttention()
{
    // A token is set and the timer is checked idle first, so any polling afterwards comes from the
    // frames.
    OnlineTipsRequest::getInstance()->updateToken(QStringLiteral("attention-token"));
    OnlineTipsRequest *poller = OnlineTipsRequest::getInstance();
    QVERIFY(!pollTimer(poller)->isActive());

    DesktopClient client;
    QVERIFY(client.connectToService());
    client.broadcastAttention(true);
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("broadcastAttention startRequest ")), kTimeout);
    QVERIFY(m_log->contains(QStringLiteral(" isBroadcastAttention 1")));
    QVERIFY(pollTimer(poller)->isActive());
    QCOMPARE(pollTimer(poller)->interval(), 300000);

    client.broadcastAttention(false);
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("broadcastAttention stopRequest ")), kTimeout);
    QVERIFY(m_log->contains(QStringLiteral(" isBroadcastAttention 0")));
    QVERIFY(!pollTimer(poller)->isActive());

    // Cleared so that the second start is seen as a new line, not the first one again.
    m_log->clear();
    client.broadcastAttention(true);
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("broadcastAttention startRequest ")), kTimeout);
    QVERIFY(pollTimer(poller)->isActive());
    // Switching on and off and on again keeps the same poller.
    QCOMPARE(OnlineTipsRequest::getInstance(), poller);
}

// Every poller made while it watches: a new poller's timer is its first child.
class PollerWatch : public QObject
{
public:
    // Installed on the application, so the filter sees events for every object. It stays installed
    // until this object is destroyed.
    PollerWatch() { QCoreApplication::instance()->installEventFilter(this); }
    int made() const { return m_pollers.size(); }
    int alive() const
    {
        return int(std::count_if(m_pollers.cbegin(), m_pollers.cend(),
                                 [](const QPointer<OnlineTipsRequest> &poller) { return !poller.isNull(); }));
    }

protected:
    // A ChildAdded event on an OnlineTipsRequest records that poller once. Returning false lets
    // every event go on as usual.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::ChildAdded) {
            auto *poller = qobject_cast<OnlineTipsRequest *>(watched);
            if (poller && !m_pollers.contains(poller))
                m_pollers << poller;
        }
        return false;
    }

private:
    // The QPointers turn null on deletion, so made() counts every poller seen and alive() counts
    // those still alive.
    QList<QPointer<OnlineTipsRequest>> m_pollers;
};

// A flood of token updates leaves no poller behind: one current poller, with the last token.
void tst_ZvServerChannelProxy::tokenUpdatesLeaveOnePoller()
{
    // With reminders on, the last poller must be polling.
    writeClientConfig(true);
    const int updates = 2000;
    PollerWatch pollers;
    {
        DesktopClient client;
        QVERIFY(client.connectToService());
        for (int i = 0; i < updates; ++i)
            client.updateUserToken(QString(i + 1, QLatin1Char('t')));
        // One new poller per update.
        QTRY_COMPARE_WITH_TIMEOUT(pollers.made(), updates, kTimeout);
    }
    // After the client has gone, all but the current poller must have been deleted.
    QTRY_COMPARE_WITH_TIMEOUT(pollers.alive(), 1, kTimeout);
    m_log->clear();
    OnlineTipsRequest *current = OnlineTipsRequest::getInstance();
    // getInstance() runs after the log is cleared, so this line comes from that call. The figure
    // expected equals `updates`, which is also the last token's length.
    QVERIFY(m_log->contains(QStringLiteral(" getInstance token= %1").arg(updates)));
    QVERIFY(pollTimer(current)->isActive());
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

    // Raises the soft limit on open files to the hard limit. Each client uses a descriptor on both
    // ends, hence the check against 2 * clients plus a margin.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    QVERIFY2(files.rlim_cur > rlim_t(2 * clients + 200), "too few file descriptors for the clients");

    std::vector<std::unique_ptr<DesktopClient>> links;
    for (int i = 0; i < clients; ++i) {
        links.push_back(std::make_unique<DesktopClient>());
        QVERIFY(links.back()->connectToService());
        // Lets the host accept each connection while the clients are still being made.
        QCoreApplication::processEvents();
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_log->lines().count(QStringLiteral("----ZvServer onNewConnection--------")) == clients, kTimeout);

    for (int i = 0; i < clients; ++i) {
        QByteArray frames;
        // Request r goes to client r % clients: one client sends all 1000 in a single write, while
        // 1000 clients send one each. The null URL fails at once.
        for (int r = i; r < requests; r += clients)
            frames += linkFrame(DesktopClient::OpenP2pStream, QString::number(r), QString());
        links[size_t(i)]->sendRaw(frames);
    }
    const auto answers = [&] {
        int n = 0;
        for (const auto &link : links)
            n += link->messages().size();
        return n;
    };
    // Up to 120 s, since every request must be answered; the failure message shows how many were.
    QTRY_VERIFY2_WITH_TIMEOUT(answers() == requests, qPrintable(QString::number(answers())), 120000);

    QSet<QString> rooms;
    int noInstance = 0;
    for (int i = 0; i < clients; ++i) {
        const QStringList texts = links[size_t(i)]->messageTexts();
        for (const QString &message : texts) {
            const QStringList fields = message.split(QLatin1Char('|'));
            QCOMPARE(fields.size(), 4);
            QCOMPARE(fields.at(0), QStringLiteral("101"));
            QVERIFY2(fields.at(1) == QLatin1String("-100") || fields.at(1) == QLatin1String("-101"), qPrintable(message));
            noInstance += fields.at(1) == QLatin1String("-101") ? 1 : 0;
            // A room number modulo `clients` gives the client that asked, so each answer reached
            // its own connection.
            QCOMPARE(fields.at(2).toInt() % clients, i);
            rooms.insert(fields.at(2));
        }
    }
    // 1000 distinct rooms in 1000 answers means each request was answered exactly once.
    QCOMPARE(rooms.size(), requests);
    qInfo("%d of %d answered -101", noInstance, requests);
    QTRY_VERIFY_WITH_TIMEOUT(Xp2pStreamRequest::instanceCount() == 0, kTimeout);
}

// One client holds every SDK instance with playbacks that wait for their origin: another client's
// request is answered with -101 at once, and is played again once a place is free.
void tst_ZvServerChannelProxy::fullSdkAnswersWithFailure()
{
    HttpTestServer origin;
    QVERIFY(startHangingOrigin(origin));
    DesktopClient holder;
    DesktopClient other;
    QVERIFY(holder.connectToService());
    QVERIFY(other.connectToService());
    // 64 playbacks waiting on the hanging origin; the test expects them to hold every SDK
    // instance.
    for (int i = 0; i < 64; ++i)
        holder.openP2pStream(QStringLiteral("h%1").arg(i), streamUrl(origin));
    QTRY_VERIFY_WITH_TIMEOUT(origin.openCount() == 64, kTimeout);
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 64);

    other.openP2pStream(QStringLiteral("o"), streamUrl(origin));
    QVERIFY(other.waitForMessages(1));
    // The -101 answer carries the room and the URL that were asked for.
    QCOMPARE(other.messageTexts(), QStringList{QStringLiteral("101|-101|o|") + streamUrl(origin)});
    QVERIFY(m_log->contains(QStringLiteral("xp2p no instance for the play, answering -101")));

    // Closing one room frees one instance, and the play asked again takes it: 64 holder
    // connections plus this one make 65 accepted.
    holder.closeP2pStream(QStringLiteral("h0"));
    QTRY_VERIFY_WITH_TIMEOUT(Xp2pStreamRequest::instanceCount() == 63, kTimeout);
    other.openP2pStream(QStringLiteral("o"), streamUrl(origin));
    QTRY_VERIFY_WITH_TIMEOUT(origin.acceptedCount() == 65, kTimeout);
    QCOMPARE(Xp2pStreamRequest::instanceCount(), 64);
    QVERIFY(holder.messageTexts().isEmpty());
    QCOMPARE(other.messageTexts().size(), 1);
}

QTEST_GUILESS_MAIN(tst_ZvServerChannelProxy)
#include "tst_zvserverchannelproxy.moc"
