#include "desktopclient.h"
#include "linkframes.h"
#include "linktestsupport.h"
#include "logcapture.h"
#include "serviceprocess.h"
#include "xp2pstreamrequest.h"
#include "zvserver.h"
#include "zvserverchannel.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QString socketPath()
{
    return QDir::tempPath() + QStringLiteral("/zv_service");
}

// A socket file that nothing accepts on, as a killed process leaves it.
bool leaveStaleSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    qstrncpy(addr.sun_path, name.constData(), sizeof(addr.sun_path));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return bound && QFileInfo::exists(path);
}

// A client on a plain socket descriptor, so that it can leave in ways QLocalSocket does not offer.
int connectRaw()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(socketPath());
    qstrncpy(addr.sun_path, name.constData(), sizeof(addr.sun_path));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeRaw(int fd, const QByteArray &bytes)
{
    return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

// A raw client whose writes run on a thread of their own while the server works on the test's
// thread; it is shut down and joined when it goes, whatever the test's outcome.
class WritingClient
{
public:
    WritingClient()
        : m_fd(connectRaw())
    {
    }
    ~WritingClient()
    {
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }
    // Reads what the server sent until it closes the connection; -1 when it keeps it open.
    qint64 readUntilClosed()
    {
        qint64 total = 0;
        char buf[64 * 1024];
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1)
                return -1;
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return total;
            if (n < 0)
                return -1;
            total += n;
        }
    }
    // Writes each block in turn until one fails; returns how many were written, once done.
    void start(std::function<QByteArray(int)> block, int blocks)
    {
        m_thread = std::thread([this, block, blocks] {
            for (int i = 0; i < blocks && writeRaw(m_fd, block(i)); ++i)
                ++written;
            finished = true;
        });
    }

    std::atomic<int> written{0};
    std::atomic<bool> finished{false};

private:
    int m_fd;
    std::thread m_thread;
};

// Hands the file at path, not what a symlink points to, to the user "nobody".
bool giveToNobody(const QString &path)
{
    const passwd *nobody = ::getpwnam("nobody");
    return nobody && ::lchown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) == 0;
}

} // namespace

// The local server with real clients on its socket "zv_service".
class tst_ZvServer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void tipWithoutClientShowsTheCard();
    void connectedFlagWithTwoClients();
    void openClientRoomReachesEveryClient();
    void reconnectGetsAFreshProxy();
    void onlyTheOwnerMayConnect();
    void staleSocketNameIsReplaced();
    void liveListenerKeepsItsName();
    void killedServiceDoesNotBlockTheNextStart();
    void clientsThatLeaveBeforeTheAnswer();
    void clientThatNeverReadsIsClosed();
    void floodingClientDoesNotStallOthers();
    void anotherUsersNameIsLeftAlone_data();
    void anotherUsersNameIsLeftAlone();
    void descriptorLimitReachedAndLeft();

private:
    QScopedPointer<LogCapture> m_log;
    ZvServer *m_server = nullptr;
    QSignalSpy *m_showWindow = nullptr;
};

void tst_ZvServer::initTestCase()
{
    m_log.reset(new LogCapture);
    Xp2pStreamRequest::xp2pSdkInit();
}

void tst_ZvServer::cleanupTestCase()
{
    Xp2pStreamRequest::xp2pSdkClose();
}

void tst_ZvServer::init()
{
    delete m_showWindow;
    delete m_server;
    QLocalServer::removeServer(QStringLiteral("zv_service"));
    m_server = new ZvServer;
    m_showWindow = new QSignalSpy(m_server, SIGNAL(showWindow(const QString &, const QString &, const QString &)));
    m_log->clear();
}

void tst_ZvServer::tipWithoutClientShowsTheCard()
{
    QVERIFY(m_server->start());
    emit m_server->onlineTipsInfo(QStringLiteral("7"), QStringLiteral("http://img/7.png"), QStringLiteral("nick"));
    QCOMPARE(m_showWindow->count(), 1);
    QCOMPARE(m_showWindow->first(), (QVariantList{"7", "http://img/7.png", "nick"}));
    QCOMPARE(m_log->lines(), (QStringList{"------ZvServer onlineTipsInfoSlot--------07http://img/7.pngnick",
                                          "- not connected- "}));
}

void tst_ZvServer::connectedFlagWithTwoClients()
{
    QVERIFY(m_server->start());
    DesktopClient first;
    auto *second = new DesktopClient;
    QVERIFY(first.connectToService());
    QVERIFY(second->connectToService());
    QTRY_VERIFY_WITH_TIMEOUT(m_log->lines().count(QStringLiteral("----ZvServer onNewConnection--------")) == 2, kTimeout);

    emit m_server->onlineTipsInfo(QStringLiteral("1"), QStringLiteral("src1"), QStringLiteral("nick1"));
    QVERIFY(first.waitForMessages(1));
    QVERIFY(second->waitForMessages(1));
    QCOMPARE(first.messageTexts(), QStringList{"104|1|src1|nick1"});
    QCOMPARE(second->messageTexts(), QStringList{"104|1|src1|nick1"});
    QCOMPARE(m_showWindow->count(), 0);
    // The server's own slot runs first, then the proxies in the order they were accepted.
    QCOMPARE(m_log->lines().filter(QStringLiteral("onlineTipsInfoSlot")),
             (QStringList{"------ZvServer onlineTipsInfoSlot--------11src1nick1", "----onlineTipsInfoSlot--------1src1nick1",
                          "----onlineTipsInfoSlot--------1src1nick1"}));

    // One disconnect clears the flag although the other client stays.
    delete second;
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("-------ZvServer onSocketDisconnected-----------")), kTimeout);
    emit m_server->onlineTipsInfo(QStringLiteral("2"), QStringLiteral("src2"), QStringLiteral("nick2"));
    QVERIFY(first.waitForMessages(2));
    QCOMPARE(first.messageTexts().at(1), QStringLiteral("104|2|src2|nick2"));
    QCOMPARE(m_showWindow->count(), 1);
    QCOMPARE(m_showWindow->first(), (QVariantList{"2", "src2", "nick2"}));

    // A playback result goes only to the client whose playback produced it.
    DesktopClient third;
    QVERIFY(third.connectToService());
    first.openP2pStream(QStringLiteral("r"), QStringLiteral(""));
    QVERIFY(first.waitForMessages(3));
    QCOMPARE(first.messageTexts().at(2), QStringLiteral("101|-100|r|"));
    third.openP2pStream(QStringLiteral("t"), QStringLiteral(""));
    QVERIFY(third.waitForMessages(1));
    QCOMPARE(third.messageTexts(), QStringList{"101|-100|t|"});
    QCOMPARE(first.messageTexts().size(), 3);
}

void tst_ZvServer::openClientRoomReachesEveryClient()
{
    QVERIFY(m_server->start());
    emit m_server->openClientRoom(QStringLiteral("lost")); // no client: nothing to send

    DesktopClient first;
    DesktopClient second;
    QVERIFY(first.connectToService());
    QVERIFY(second.connectToService());
    QTRY_VERIFY_WITH_TIMEOUT(m_log->lines().count(QStringLiteral("----ZvServer onNewConnection--------")) == 2, kTimeout);
    emit m_server->openClientRoom(QStringLiteral("12"));
    emit m_server->openClientRoom(QStringLiteral("13"));
    QVERIFY(first.waitForMessages(2));
    QVERIFY(second.waitForMessages(2));
    QCOMPARE(first.messageTexts(), (QStringList{"106|12", "106|13"}));
    QCOMPARE(second.messageTexts(), (QStringList{"106|12", "106|13"}));
}

void tst_ZvServer::reconnectGetsAFreshProxy()
{
    QVERIFY(m_server->start());
    HttpTestServer origin;
    QVERIFY(startHangingOrigin(origin));
    {
        DesktopClient client;
        QVERIFY(client.connectToService());
        client.openP2pStream(QStringLiteral("r"), streamUrl(origin));
        QTRY_VERIFY_WITH_TIMEOUT(origin.openCount() == 1, kTimeout);
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("-------ZvServer onSocketDisconnected-----------")), kTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(origin.openCount() == 0, kTimeout);

    DesktopClient again;
    QVERIFY(again.connectToService());
    QTRY_VERIFY_WITH_TIMEOUT(m_log->lines().count(QStringLiteral("----ZvServer onNewConnection--------")) == 2, kTimeout);
    emit m_server->onlineTipsInfo(QStringLiteral("3"), QStringLiteral("src"), QStringLiteral("nick"));
    QVERIFY(again.waitForMessages(1));
    QCOMPARE(m_showWindow->count(), 0);

    // The new proxy holds no playback of the old one.
    m_log->clear();
    again.closeP2pStream(QStringLiteral("r"));
    again.openP2pStream(QStringLiteral("m"), QStringLiteral(""));
    QVERIFY(again.waitForMessages(2));
    QCOMPARE(again.messageTexts().at(1), QStringLiteral("101|-100|m|"));
    QCOMPARE(m_log->lines().filter(QRegularExpression(QStringLiteral("^xp2p end "))).size(), 1); // m's own failure
}

void tst_ZvServer::onlyTheOwnerMayConnect()
{
    QVERIFY(m_server->start());
    QCOMPARE(QFileInfo(socketPath()).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    DesktopClient client;
    QVERIFY(client.connectToService());
}

void tst_ZvServer::staleSocketNameIsReplaced()
{
    QVERIFY(leaveStaleSocket(socketPath()));
    QVERIFY(m_server->start());
    QVERIFY(m_log->contains(QStringLiteral("removing the stale local socket name zv_service")));
    DesktopClient client;
    QVERIFY(client.connectToService());
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("----ZvServer onNewConnection--------")), kTimeout);
}

void tst_ZvServer::liveListenerKeepsItsName()
{
    QLocalServer other;
    QVERIFY(other.listen(QStringLiteral("zv_service")));
    QVERIFY(!m_server->start());
    QVERIFY(!m_log->contains(QStringLiteral("stale")));
    QVERIFY(m_log->contains(QStringLiteral("is held by a running listener")));

    // Clients still reach the other listener.
    while (other.hasPendingConnections() || other.waitForNewConnection(0))
        delete other.nextPendingConnection();
    DesktopClient client;
    QVERIFY(client.connectToService());
    QVERIFY(other.waitForNewConnection(10000));
    QVERIFY(!m_log->contains(QStringLiteral("onNewConnection")));
}

void tst_ZvServer::killedServiceDoesNotBlockTheNextStart()
{
    ServiceProcess killed;
    QVERIFY(killed.start());
    QVERIFY(killed.waitUntilRunning());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socketPath()), kTimeout);
    killed.kill();
    QVERIFY(QFileInfo::exists(socketPath()));

    ServiceProcess next;
    QVERIFY(next.start());
    QVERIFY(next.waitUntilRunning());
    DesktopClient client;
    QVERIFY(client.connectToService(kTimeout));
    client.openP2pStream(QStringLiteral("r"), QStringLiteral(""));
    QVERIFY(client.waitForMessages(1));
    QCOMPARE(client.messageTexts(), QStringList{"101|-100|r|"});
    QVERIFY(next.stop());
}

// Clients that leave while their answer is on its way: some close at once, some stop reading (so
// that the answer's write is what finds them gone), one is sent a tip after it stopped reading.
// Several rounds, each with many such clients at once; the server keeps serving.
void tst_ZvServer::clientsThatLeaveBeforeTheAnswer()
{
    QVERIFY(m_server->start());
    const QByteArray open = linkFrame(DesktopClient::OpenP2pStream, QStringLiteral("r"), QStringLiteral(""));
    for (int round = 0; round < 10; ++round) {
        QVector<int> fds;
        for (int i = 0; i < 40; ++i) {
            const int fd = connectRaw();
            QVERIFY(fd >= 0);
            QVERIFY(writeRaw(fd, open));
            if (i % 2 == 0)
                ::shutdown(fd, SHUT_RD);
            else
                ::close(fd);
            fds << (i % 2 == 0 ? fd : -1);
        }
        const int tipped = connectRaw();
        QVERIFY(tipped >= 0);
        ::shutdown(tipped, SHUT_RD);
        QTRY_VERIFY_WITH_TIMEOUT(m_log->lines().count(QStringLiteral("----ZvServer onNewConnection--------")) == 41 * (round + 1), kTimeout);
        emit m_server->onlineTipsInfo(QStringLiteral("7"), QStringLiteral("src"), QStringLiteral("nick"));
        QTRY_VERIFY_WITH_TIMEOUT(m_log->lines().count(QStringLiteral("-------ZvServer onSocketDisconnected-----------")) >= 21 * (round + 1), kTimeout);
        for (int fd : qAsConst(fds)) {
            if (fd >= 0)
                ::close(fd);
        }
        ::close(tipped);
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_log->lines().count(QStringLiteral("-------ZvServer onSocketDisconnected-----------")) == 410, kTimeout);

    DesktopClient client;
    QVERIFY(client.connectToService());
    client.openP2pStream(QStringLiteral("after"), QStringLiteral(""));
    QVERIFY(client.waitForMessages(1));
    QCOMPARE(client.messageTexts(), QStringList{"101|-100|after|"});
}

// A client that writes requests whose answers are large and never reads them is closed once its
// unsent answers pass the bound; another client is served meanwhile and afterwards.
void tst_ZvServer::clientThatNeverReadsIsClosed()
{
    QVERIFY(m_server->start());
    WritingClient silent;
    QVERIFY(silent.isOpen());
    // Each answer carries the requested URL back: about 400 KB, 16 MB for all of them.
    const QString url = QStringLiteral("ftp://origin/") + QString(200000, QLatin1Char('a'));
    silent.start([&](int i) { return linkFrame(DesktopClient::OpenP2pStream, QString::number(i), url); }, 40);

    DesktopClient other;
    QVERIFY(other.connectToService());
    other.openP2pStream(QStringLiteral("o"), QStringLiteral(""));
    QVERIFY(other.waitForMessages(1));
    QCOMPARE(other.messageTexts(), QStringList{"101|-100|o|"});

    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("link client does not read, ")), kTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("-------ZvServer onSocketDisconnected-----------")), kTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(bool(silent.finished), kTimeout);
    // The service closed the connection with most answers unsent.
    const qint64 received = silent.readUntilClosed();
    QVERIFY2(received >= 0 && received < 10 * 400000, qPrintable(QString::number(received)));

    other.openP2pStream(QStringLiteral("p"), QStringLiteral(""));
    QVERIFY(other.waitForMessages(2));
    QCOMPARE(other.messageTexts().at(1), QStringLiteral("101|-100|p|"));
}

// While one client floods the service with frames, another client's requests are handled after a
// bounded number of the flood's frames, not after everything the flood has queued.
void tst_ZvServer::floodingClientDoesNotStallOthers()
{
    QVERIFY(m_server->start());
    WritingClient flood;
    QVERIFY(flood.isOpen());
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("----ZvServer onNewConnection--------")), kTimeout);
    DesktopClient quiet;
    QVERIFY(quiet.connectToService());

    // Every frame handled asks for the card: the flood's for room "f", the quiet client's for its own.
    int floodHandled = 0;
    int floodHandledWhenSent = 0;
    QVector<int> floodHandledBefore;
    connect(m_server, &ZvServer::showWindow, this, [&](const QString &roomId) {
        if (roomId == QLatin1String("f"))
            ++floodHandled;
        else
            floodHandledBefore << floodHandled - floodHandledWhenSent;
    });

    QByteArray block;
    for (int i = 0; i < 1000; ++i)
        block += linkFrame(DesktopClient::ClientStatus, QStringLiteral("f"), QString(), QString());
    const int blocks = 300;
    flood.start([&](int) { return block; }, blocks);
    QTRY_VERIFY_WITH_TIMEOUT(floodHandled > 20000, kTimeout);

    const int rounds = 15;
    for (int i = 0; i < rounds; ++i) {
        floodHandledWhenSent = floodHandled;
        quiet.clientStatus(QStringLiteral("q%1").arg(i), QString(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(floodHandledBefore.size() == i + 1, kTimeout);
    }
    const bool floodStillRunning = floodHandled < blocks * 1000;
    // The flood is served to its end.
    QTRY_VERIFY_WITH_TIMEOUT(floodHandled == blocks * 1000, 120000);

    QVector<int> sorted = floodHandledBefore;
    std::sort(sorted.begin(), sorted.end());
    qInfo("flood frames handled between a quiet request and its handling: median %d, max %d", sorted.at(rounds / 2),
          sorted.last());
    QVERIFY(floodStillRunning);
    QVERIFY2(sorted.at(rounds / 2) <= 4 * ZvServerChannel::MaxFramesPerTurn, qPrintable(QString::number(sorted.at(rounds / 2))));
}

void tst_ZvServer::anotherUsersNameIsLeftAlone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("live listener") << "listener";
    QTest::newRow("stale socket") << "stale";
    QTest::newRow("plain file") << "file";
    QTest::newRow("symlink to a listener") << "symlink";
}

// In a temp dir shared between users, another user may hold the name first: the service neither
// connects to nor removes what it finds, and says whose it is.
void tst_ZvServer::anotherUsersNameIsLeftAlone()
{
    QFETCH(QString, kind);
    if (::geteuid() != 0)
        QSKIP("needs root to hand files to another user");

    QLocalServer other;
    if (kind == QLatin1String("listener")) {
        QVERIFY(other.listen(QStringLiteral("zv_service")));
    } else if (kind == QLatin1String("stale")) {
        QVERIFY(leaveStaleSocket(socketPath()));
    } else if (kind == QLatin1String("file")) {
        QFile file(socketPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        QVERIFY(other.listen(QStringLiteral("elsewhere")));
        QVERIFY(QFile::link(other.fullServerName(), socketPath()));
    }
    QVERIFY(giveToNobody(socketPath()));

    QVERIFY(!m_server->start());
    QVERIFY2(m_log->contains(QStringLiteral("belongs to the user nobody")), qPrintable(m_log->lines().join('\n')));
    QVERIFY(QFileInfo(socketPath()).exists() || QFileInfo(socketPath()).isSymLink());
    if (other.isListening())
        QVERIFY(!other.hasPendingConnections() && !other.waitForNewConnection(200));
    QFile::remove(socketPath());
}

// The built service under a descriptor limit of 64: clients beyond it wait, the ones already
// served go on, and the name keeps listening once descriptors are free again.
void tst_ZvServer::descriptorLimitReachedAndLeft()
{
    ServiceProcess service;
    service.setExecutable(QStringLiteral("/bin/bash"));
    QVERIFY(service.start({QStringLiteral("-c"), QStringLiteral("ulimit -n 64 && exec \"$0\""),
                           ServiceProcess::executable()}));
    QVERIFY(service.waitUntilRunning());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socketPath()), kTimeout);

    std::vector<std::unique_ptr<DesktopClient>> held;
    for (int i = 0; i < 100; ++i) {
        held.emplace_back(new DesktopClient);
        QVERIFY(held.back()->connectToService());
    }
    const QByteArray failure("local socket cannot accept a connection");
    QTRY_VERIFY2_WITH_TIMEOUT(service.output().contains(failure), service.output().constData(), kTimeout);

    held.front()->openP2pStream(QStringLiteral("a"), QStringLiteral(""));
    QVERIFY(held.front()->waitForMessages(1));
    QCOMPARE(held.front()->messageTexts(), QStringList{"101|-100|a|"});

    DesktopClient late;
    QVERIFY(late.connectToService());
    late.openP2pStream(QStringLiteral("late"), QStringLiteral(""));
    held.clear();
    QVERIFY2(late.waitForMessages(1), service.output().constData());
    QCOMPARE(late.messageTexts(), QStringList{"101|-100|late|"});

    DesktopClient next;
    QVERIFY(next.connectToService());
    next.openP2pStream(QStringLiteral("next"), QStringLiteral(""));
    QVERIFY(next.waitForMessages(1));
    QCOMPARE(service.output().count(failure), 1);
    QCOMPARE(service.process().state(), QProcess::Running);
    QVERIFY(service.stop());
}

QTEST_GUILESS_MAIN(tst_ZvServer)
#include "tst_zvserver.moc"
