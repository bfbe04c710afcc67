#include "desktopclient.h"
#include "httptestserver.h"
#include "serviceprocess.h"
#include "testimages.h"
#include "x11click.h"

#include <QtTest>
#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPixmap>
#include <QScreen>
#include <QTcpSocket>

// What zv_service does for the desktop client, told as one road through the built service: it runs
// as a process on its own X display, from a folder that holds a stand-in "zv_PCClient.exe" beside
// it, with a deploy.ini that points every outside server at this test, and the test plays the
// desktop client over the real local socket.
class tst_MainRoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void theServiceStartsAndTheDesktopClientConnects();
    void clientStatusShowsTheReminderCardAtTheBottomRight();
    void aClickOnTheCardStartsTheDesktopClientOnTheRoom();
    void anOpenedStreamIsServedOnTheLoopback();
    void closingTheStreamStopsItsLocalUrl();
    void aSecondServiceExitsAtOnce();
    void theServiceEndsCleanlyOnRequest();

private:
    void showCard();
    QByteArray download(const QUrl &url);
    QImage cardOnScreen();

    QTemporaryDir m_appDir;
    QString m_record;
    HttpTestServer m_platform; // the web API and statistics hosts
    HttpTestServer m_avatars;
    HttpTestServer m_origin; // the stream's origin
    QByteArray m_streamBytes;
    ServiceProcess m_service;
    DesktopClient m_client;
};

namespace {

const QRect CardWindow(1710, 800, 190, 230);

bool near(const QColor &a, const QColor &b, int tolerance = 8)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

void tst_MainRoad::initTestCase()
{
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1920, 1080));

    QVERIFY(m_appDir.isValid());
    const QString service = m_appDir.filePath(QStringLiteral("zv_service"));
    QVERIFY(QFile::copy(ServiceProcess::executable(), service));
    QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + QStringLiteral("/zv_PCClient.exe"),
                        m_appDir.filePath(QStringLiteral("zv_PCClient.exe"))));
    m_service.setExecutable(service);
    m_record = m_appDir.filePath(QStringLiteral("pcclient.args"));
    m_service.setEnvironmentValue(QStringLiteral("ZV_PCCLIENT_RECORD"), m_record);

    QVERIFY(m_platform.start());
    QVERIFY(m_avatars.start());
    m_avatars.setResponse(200, pngOf(Qt::green), "image/png");
    QVERIFY(m_origin.start());
    for (int i = 0; i < 64 * 1024; ++i)
        m_streamBytes.append(char(i * 7 % 251));
    m_origin.setResponse(200, m_streamBytes, "video/x-flv");

    m_service.setDeployIni(QStringLiteral(
        "[Endpoints]\n"
        "statisticsLive=%1\nstatisticsTrunk=%1\nstatisticsRelease=%1\n"
        "configLive=%1\nconfigTrunk=%1\nconfigRelease=%1\n"
        "apiLive=%1\napiTrunk=%1\napiRelease=%1\n"
        "[Signing]\nreleaseSecret=road-release-secret\nliveSecret=road-live-secret\nrawAid=road-aid\n"
        "[P2P]\nPackageId=road.test.example.lan.zv\nAppId=0123456789abcdef01234567\n"
        "AppKey=RoadAppKey012345\nSecretKey=RoadSecretKey0123456789abcdefABC\n")
                               .arg(m_platform.baseUrl()));
}

// Every step starts from a running service with the desktop client connected, so that each one
// also runs alone; the first step is the start itself.
void tst_MainRoad::init()
{
    if (m_service.process().state() == QProcess::NotRunning) {
        QVERIFY(m_service.start());
        QVERIFY2(m_service.waitUntilRunning(30000), m_service.output().constData());
    }
    if (m_client.socket().state() != QLocalSocket::ConnectedState)
        QVERIFY(m_client.connectToService());
}

void tst_MainRoad::theServiceStartsAndTheDesktopClientConnects()
{
    QCOMPARE(m_service.process().state(), QProcess::Running);
    QCOMPARE(m_client.socket().state(), QLocalSocket::ConnectedState);
}

void tst_MainRoad::clientStatusShowsTheReminderCardAtTheBottomRight()
{
    // Nothing of the service shows before it is asked to.
    QVERIFY(!near(cardOnScreen().pixelColor(25, 150), Qt::white));

    showCard();

    // The white card with its orange button appears 20 pixels left of the screen's right edge and
    // 50 above its bottom edge (its window's transparent margin included), and the streamer's
    // avatar is fetched and drawn on it.
    QTRY_VERIFY_WITH_TIMEOUT(near(cardOnScreen().pixelColor(25, 150), Qt::white), 30000);
    QVERIFY(near(cardOnScreen().pixelColor(22, 22), Qt::white));
    QVERIFY(near(cardOnScreen().pixelColor(167, 207), Qt::white));
    QVERIFY(!near(cardOnScreen().pixelColor(18, 150), Qt::white));
    QVERIFY(!near(cardOnScreen().pixelColor(150, 18), Qt::white));
    QVERIFY(!near(cardOnScreen().pixelColor(171, 150), Qt::white));
    QVERIFY(!near(cardOnScreen().pixelColor(150, 211), Qt::white));
    QTRY_VERIFY_WITH_TIMEOUT(near(cardOnScreen().pixelColor(95, 65), Qt::green), 30000);
    QCOMPARE(m_avatars.requests().size(), 1);
    QCOMPARE(m_avatars.requests().at(0).target, QByteArray("/avatar/1001.png"));

    const QImage card = cardOnScreen();
    bool orangeButton = false;
    for (int y = 140; y < 210 && !orangeButton; ++y)
        orangeButton = near(card.pixelColor(60, y), QColor(0xFF, 0x5D, 0x23));
    QVERIFY(orangeButton);

    const QString artefact = QDir(qEnvironmentVariable("ZV_TEST_ARTIFACTS"))
        .filePath(QStringLiteral("mainroad-screen.png"));
    QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(artefact, "PNG"));
}

void tst_MainRoad::aClickOnTheCardStartsTheDesktopClientOnTheRoom()
{
    if (!near(cardOnScreen().pixelColor(25, 150), Qt::white)) {
        showCard();
        QTRY_VERIFY_WITH_TIMEOUT(near(cardOnScreen().pixelColor(95, 65), Qt::green), 30000);
    }

    // The button's label sits in the middle of the orange button.
    const QImage card = cardOnScreen();
    int top = -1;
    int bottom = -1;
    for (int y = 0; y < card.height(); ++y) {
        if (near(card.pixelColor(60, y), QColor(0xFF, 0x5D, 0x23))) {
            top = top < 0 ? y : top;
            bottom = y;
        }
    }
    QVERIFY(top > 0);
    QVERIFY(clickTopLevelWindow(CardWindow, QPoint(95, (top + bottom) / 2)));

    // The desktop client is started with the room, every connected client hears of it (message
    // 106), and the card goes away.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 30000);
    QFile record(m_record);
    QVERIFY(record.open(QIODevice::ReadOnly));
    QCOMPARE(record.readAll(), QByteArray("--roomid=1001", sizeof "--roomid=1001"));
    QVERIFY(m_client.waitForMessage(DesktopClient::OpenClientRoom));
    QCOMPARE(m_client.takeMessage(DesktopClient::OpenClientRoom).fields, QVariantList{QStringLiteral("1001")});
    QTRY_VERIFY_WITH_TIMEOUT(!near(cardOnScreen().pixelColor(25, 150), Qt::white), 30000);
}

void tst_MainRoad::anOpenedStreamIsServedOnTheLoopback()
{
    const QString origin = m_origin.url(QStringLiteral("/live/1001.flv")).toString();
    m_client.openP2pStream(QStringLiteral("1001"), origin);

    // The answer names the room and a local URL from which the origin's bytes can be played.
    QVERIFY(m_client.waitForMessage(DesktopClient::P2pStreamResult));
    const DesktopClient::Message result = m_client.takeMessage(DesktopClient::P2pStreamResult);
    QCOMPARE(result.fields.value(0).toInt(), 0);
    QCOMPARE(result.fields.value(1).toString(), QStringLiteral("1001"));
    const QUrl local(result.fields.value(2).toString());
    QCOMPARE(local.scheme(), QStringLiteral("http"));
    QCOMPARE(local.host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(download(local), m_streamBytes);
    QCOMPARE(m_origin.requests().size(), 1);
    QCOMPARE(m_origin.requests().at(0).target, QByteArray("/live/1001.flv"));
}

void tst_MainRoad::closingTheStreamStopsItsLocalUrl()
{
    m_client.openP2pStream(QStringLiteral("1002"), m_origin.url(QStringLiteral("/live/1002.flv")).toString());
    QVERIFY(m_client.waitForMessage(DesktopClient::P2pStreamResult));
    const DesktopClient::Message result = m_client.takeMessage(DesktopClient::P2pStreamResult);
    QCOMPARE(result.fields.value(0).toInt(), 0);
    const QUrl local(result.fields.value(2).toString());

    m_client.closeP2pStream(QStringLiteral("1002"));

    // The local address stops taking connections.
    const auto refused = [&] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, quint16(local.port()));
        return !probe.waitForConnected(2000);
    };
    QTRY_VERIFY_WITH_TIMEOUT(refused(), 30000);
    QVERIFY(m_client.messages().isEmpty());
}

void tst_MainRoad::aSecondServiceExitsAtOnce()
{
    ServiceProcess second;
    QVERIFY(second.start());
    QVERIFY(second.process().waitForFinished(30000));
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process().exitCode(), 0);

    // The first one carries on serving its client.
    QCOMPARE(m_service.process().state(), QProcess::Running);
    QCOMPARE(m_client.socket().state(), QLocalSocket::ConnectedState);
}

void tst_MainRoad::theServiceEndsCleanlyOnRequest()
{
    QVERIFY(m_service.stop(30000));
    QCOMPARE(m_service.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_service.process().exitCode(), 0);
}

// The desktop client reports a streamer of a followed room as live.
void tst_MainRoad::showCard()
{
    m_client.clientStatus(QStringLiteral("1001"), m_avatars.url(QStringLiteral("/avatar/1001.png")).toString(),
                          QStringLiteral("主播小明"));
}

QByteArray tst_MainRoad::download(const QUrl &url)
{
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(url));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(30000) && !reply->isFinished())
        return QByteArray();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
}

// The part of the screen where the card's window belongs, grabbed from the X server.
QImage tst_MainRoad::cardOnScreen()
{
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, CardWindow.x(), CardWindow.y(), CardWindow.width(), CardWindow.height())
        .toImage();
}

QTEST_MAIN(tst_MainRoad)
#include "tst_mainroad.moc"
