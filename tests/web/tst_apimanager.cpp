/*
 * Tests the ApiManager singleton against the endpoints and secrets given to useDeployIni in
 * initTestCase. It covers base URLs for each environment, fixed paths, the fallback for unknown
 * environment texts and unknown type ids, and HMAC-SHA256 signing with each environment's secret.
 * Every test uses the same instance, so each one sets the environment it needs before checking.
 */
#include "apimanager.h"
#include "deployini.h"

#include <signing.h>

#include <QMessageAuthenticationCode>
#include <QTemporaryDir>
#include <QtTest>

class tst_ApiManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void singleInstanceStartsInRelease();
    void environmentSelectsBaseUrls_data();
    void environmentSelectsBaseUrls();
    void unknownIdsGiveEmptyTexts();
    void signsWithTheEnvironmentsSecret_data();
    void signsWithTheEnvironmentsSecret();

private:
    QTemporaryDir m_dir;
};

void tst_ApiManager::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Every host differs by environment, and only the release hosts and the config hosts use
    // https, so a row that picks the wrong environment or the wrong scheme fails.
    QVERIFY(useDeployIni(m_dir.path(), "[Endpoints]\n"
                                       "statisticsLive=http://stats.live.test\n"
                                       "statisticsTrunk=http://stats.trunk.test\n"
                                       "statisticsRelease=https://stats.release.test\n"
                                       "configLive=https://config.live.test\n"
                                       "configTrunk=https://config.trunk.test\n"
                                       "configRelease=https://config.release.test\n"
                                       "apiLive=http://api.live.test\n"
                                       "apiTrunk=http://api.trunk.test\n"
                                       "apiRelease=https://api.release.test\n"
                                       "[Signing]\n"
                                       "releaseSecret=release-secret\n"
                                       "liveSecret=live-secret\n"));
}

void tst_ApiManager::singleInstanceStartsInRelease()
{
    ApiManager *manager = ApiManager::instance();
    QVERIFY(manager);
    QCOMPARE(ApiManager::instance(), manager);
    // Before any setEnv the instance is in Release, so the statistics URL points at the release
    // host.
    QCOMPARE(manager->env(), int(ApiManager::Release));
    QCOMPARE(manager->getUrl(ApiManager::Statistics), QStringLiteral("https://stats.release.test/deliver/plim2"));
}

void tst_ApiManager::environmentSelectsBaseUrls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("env");
    QTest::addColumn<QString>("column");

    QTest::newRow("live") << "live" << int(ApiManager::Live) << "live";
    QTest::newRow("trunk") << "trunk" << int(ApiManager::Trunk) << "trunk";
    QTest::newRow("release") << "release" << int(ApiManager::Release) << "release";
    // Only the exact lowercase words select an environment. Empty text, other letter case, blanks
    // around the word and other words all fall back to Release.
    QTest::newRow("empty") << "" << int(ApiManager::Release) << "release";
    QTest::newRow("Live") << "Live" << int(ApiManager::Release) << "release";
    QTest::newRow("TRUNK") << "TRUNK" << int(ApiManager::Release) << "release";
    QTest::newRow("blank before live") << " live" << int(ApiManager::Release) << "release";
    QTest::newRow("live and blank") << "live " << int(ApiManager::Release) << "release";
    QTest::newRow("other") << "staging" << int(ApiManager::Release) << "release";
}

void tst_ApiManager::environmentSelectsBaseUrls()
{
    QFETCH(QString, text);
    QFETCH(int, env);
    QFETCH(QString, column);

    ApiManager *manager = ApiManager::instance();
    // Setting trunk first shows that an unknown text falls back to Release instead of keeping the
    // previous environment.
    manager->setEnv(QStringLiteral("trunk"));
    manager->setEnv(text);
    QCOMPARE(manager->env(), env);

    // The expected scheme follows the settings: http for the live and trunk API and statistics
    // hosts, https for release. Config is https in every environment.
    const QString scheme = column == "release" ? "https" : "http";
    QCOMPARE(manager->getHost(ApiManager::Api), QString(scheme + "://api." + column + ".test"));
    QCOMPARE(manager->getHost(ApiManager::Config), QString("https://config." + column + ".test"));
    QCOMPARE(manager->getHost(ApiManager::Statistics), QString(scheme + "://stats." + column + ".test"));

    // Paths are the same in every environment, and getUrl joins host and path with '/'.
    QCOMPARE(manager->getPath(ApiManager::Statistics), QStringLiteral("deliver/plim2"));
    QCOMPARE(manager->getPath(ApiManager::Config), QStringLiteral("resource/pcclient/channel.json"));
    QCOMPARE(manager->getPath(ApiManager::Api), QStringLiteral("livenc/follow2/followedRoomOpen"));
    QCOMPARE(manager->getUrl(ApiManager::Api),
             QString(scheme + "://api." + column + ".test/livenc/follow2/followedRoomOpen"));
    QCOMPARE(manager->getUrl(ApiManager::Config),
             QString("https://config." + column + ".test/resource/pcclient/channel.json"));
}

void tst_ApiManager::unknownIdsGiveEmptyTexts()
{
    ApiManager *manager = ApiManager::instance();
    manager->setEnv(QStringLiteral("release"));
    // The ids 3 and -1 give an empty host, path and URL, and the last check shows that a known
    // type still resolves afterwards.
    for (const int id : {3, -1}) {
        const auto type = ApiManager::UrlType(id);
        QCOMPARE(manager->getHost(type), QString());
        QCOMPARE(manager->getPath(type), QString());
        QCOMPARE(manager->getUrl(type), QString());
    }
    QCOMPARE(manager->getUrl(ApiManager::Api), QStringLiteral("https://api.release.test/livenc/follow2/followedRoomOpen"));
}

void tst_ApiManager::signsWithTheEnvironmentsSecret_data()
{
    QTest::addColumn<QString>("env");
    QTest::addColumn<QByteArray>("secret");

    QTest::newRow("live") << "live" << QByteArray("live-secret");
    // Trunk has no secret of its own in the settings and signs with the live secret.
    QTest::newRow("trunk signs like live") << "trunk" << QByteArray("live-secret");
    QTest::newRow("release") << "release" << QByteArray("release-secret");
}

void tst_ApiManager::signsWithTheEnvironmentsSecret()
{
    QFETCH(QString, env);
    QFETCH(QByteArray, secret);

    ApiManager::instance()->setEnv(env);
    // The input holds "%s" and non-ASCII text. The expected HMAC is computed over the same UTF-8
    // bytes, which shows the input is signed exactly as given.
    const QByteArray input = QStringLiteral("livenc/follow2/followedRoomOpen?aid=a&time=1&token=t%s 直播").toUtf8();
    char *code = ApiManager::instance()->generateAuthCode(input.constData());
    QVERIFY(code);
    // Each code from generateAuthCode is counted until it is handed back with FreeAuthCode, so the
    // count goes to 1 and then back to 0.
    QCOMPARE(zvsigning::outstandingAuthCodes(), 1);
    const QByteArray expected = QMessageAuthenticationCode::hash(input, secret, QCryptographicHash::Sha256).toHex();
    QCOMPARE(QByteArray(code), expected);
    FreeAuthCode(code);
    QCOMPARE(zvsigning::outstandingAuthCodes(), 0);
}

QTEST_GUILESS_MAIN(tst_ApiManager)
#include "tst_apimanager.moc"
