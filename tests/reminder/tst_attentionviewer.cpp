#include "attentionviewer.h"
#include "desktopclient.h"
#include "httptestserver.h"
#include "testimages.h"
#include "zvserverprocesshost.h"

#include <QtTest>
#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QScreen>

#include <functional>

// Lets QSignalSpy store the argument of QQmlEngine::warnings.
Q_DECLARE_METATYPE(QList<QQmlError>)

namespace {

// The expected colour of the card's button, always compared through near.
const QColor ButtonOrange(0xFF, 0x5D, 0x23);
// The colour of the placeholder avatar's disc.
const QColor PlaceholderBlue(205, 228, 255);

QQuickItem *currentCard(AttentionViewer &viewer)
{
    // The card is the QObject in the root item's broadcastObject property. It is null before the
    // first showWindow and after the card is closed.
    return qobject_cast<QQuickItem *>(viewer.rootObject()->property("broadcastObject").value<QObject *>());
}

// Depth-first, a parent before its children in childItems order. The first match is returned.
QQuickItem *findItem(QQuickItem *item, const std::function<bool(QQuickItem *)> &match)
{
    if (!item)
        return nullptr;
    if (match(item))
        return item;
    for (QQuickItem *child : item->childItems()) {
        if (QQuickItem *found = findItem(child, match))
            return found;
    }
    return nullptr;
}

QQuickItem *findText(QQuickItem *card, const QString &text)
{
    return findItem(card, [&](QQuickItem *item) {
        // The class name picks out Text items, and the text must match exactly.
        return item->inherits("QQuickText") && item->property("text").toString() == text;
    });
}

QQuickItem *findImage(QQuickItem *card, const QString &source)
{
    return findItem(card, [&](QQuickItem *item) {
        // Sources are compared as QUrl, so the qrc: form given here must equal the one the QML
        // sets.
        return item->inherits("QQuickImage") && item->property("source").toUrl() == QUrl(source);
    });
}

QRect sceneRect(QQuickItem *item)
{
    // Maps the item's own rectangle to window coordinates; toRect rounds any fractional edges.
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect();
}

// Every channel, alpha included, may differ by at most tolerance. With 8, (255,93,35) matches
// (250,100,30), but a difference of 9 in any channel does not.
bool near(const QColor &a, const QColor &b, int tolerance = 8)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance && qAbs(a.alpha() - b.alpha()) <= tolerance;
}

QString describe(const QColor &c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QColor pixel(AttentionViewer &viewer, const QPoint &point)
{
    // Grabs the whole window on each call, so every QTRY retry samples a fresh frame.
    return viewer.grabWindow().pixelColor(point);
}

// The arguments that the stand-in desktop client recorded, or an empty list while none.
QStringList recordedArguments(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    QByteArray bytes = file.readAll();
    while (!bytes.isEmpty()) {
        // Each argument ends in a NUL, so bytes "a\0b\0" give a, then b, then nothing is left.
        const int end = bytes.indexOf('\0');
        arguments << QString::fromUtf8(bytes.left(end));
        bytes.remove(0, end + 1);
    }
    return arguments;
}

QString clientPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/zv_PCClient.exe");
}

} // namespace

// The reminder window with its QML card, in a real window on a 1920 x 1080 X display.
class tst_AttentionViewer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void placedAtBottomRightWhileHidden();
    void showsCardWithAvatarAndButton();
    void secondReminderReplacesCard();
    void closeCrossHidesWindow();
    void labelClickStartsClientOnRoom_data();
    void labelClickStartsClientOnRoom();
    void labelClickReachesEveryConnectedClient();
    void clickBesideLabelDoesNothing();
    void missingClientGivesErrorCode();
    void failedAvatarShowsPlaceholder();
    void closingEndsEventLoopHidingDoesNot();

private:
    void connectLikeStartUp(ZvServerProcessHost &host);
    void showAndWait(AttentionViewer &viewer, const QString &roomId, const QString &roomSrc,
                     const QString &nickName);

    // Holds the record files of all test functions.
    QTemporaryDir m_dir;
    // The record file of the running test function, set in init.
    QString m_record;
    // Collects QML warnings from creation in init to cleanup.
    QScopedPointer<QSignalSpy> m_qmlWarnings;
    // Created in init and deleted in cleanup, so no state carries over between functions or data
    // rows.
    AttentionViewer *m_viewer = nullptr;
};

void tst_AttentionViewer::initTestCase()
{
    qRegisterMetaType<QList<QQmlError>>();
    QVERIFY(m_dir.isValid());
    QVERIFY2(QFileInfo(clientPath()).isExecutable(), qPrintable(clientPath()));
    QScreen *screen = QGuiApplication::primaryScreen();
    QVERIFY(screen);
    // Every geometry below assumes this screen, so any other screen fails here first.
    QCOMPARE(screen->geometry(), QRect(0, 0, 1920, 1080));
}

void tst_AttentionViewer::init()
{
    // Data rows of one function share this name, so the file is removed before each row.
    m_record = m_dir.filePath(QStringLiteral("%1.args").arg(QTest::currentTestFunction()));
    QFile::remove(m_record);
    // Set in this process's environment before any start, so a client started from here finds it.
    qputenv("ZV_PCCLIENT_RECORD", QFile::encodeName(m_record));
    // There is no font file beside the test program.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
        "^qrc:/main.qml:\\d+:\\d+: QML FontLoader: Cannot load font: \"file:///.*/font/MSYH.TTC\"$")));
    m_viewer = new AttentionViewer(nullptr);
    // Made after construction, so warnings emitted while the viewer loads do not reach the spy.
    m_qmlWarnings.reset(new QSignalSpy(m_viewer->engine(), &QQmlEngine::warnings));
    QCOMPARE(m_viewer->status(), QQuickView::Ready);
}

void tst_AttentionViewer::cleanup()
{
    // quiet is read before the spy is reset and checked last, so the viewer is deleted even when
    // this check fails.
    const bool quiet = m_qmlWarnings->isEmpty();
    for (const QList<QVariant> &warning : qAsConst(*m_qmlWarnings)) {
        // Each emission carries one QList<QQmlError> as argument 0, and every error in it is
        // printed before the failure.
        for (const QQmlError &error : warning.at(0).value<QList<QQmlError>>())
            qWarning() << "unexpected:" << error.toString();
    }
    m_qmlWarnings.reset();
    delete m_viewer;
    m_viewer = nullptr;
    QVERIFY2(quiet, "the QML reported warnings");
}

void tst_AttentionViewer::showAndWait(AttentionViewer &viewer, const QString &roomId,
                                      const QString &roomSrc, const QString &nickName)
{
    viewer.showWindow(roomId, roomSrc, nickName);
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    QVERIFY(currentCard(viewer));
}

// The two connections that the service's start-up makes.
void tst_AttentionViewer::connectLikeStartUp(ZvServerProcessHost &host)
{
    // String-based connections return false on a signature mismatch, which QVERIFY turns into a
    // failure.
    QVERIFY(connect(&host, SIGNAL(showWindow(const QString &, const QString &, const QString &)),
                    m_viewer, SLOT(showWindow(const QString &, const QString &, const QString &))));
    // Signal to signal: the host re-emits the viewer's openClientRoom, which is how clients hear
    // of the click in labelClickReachesEveryConnectedClient.
    QVERIFY(connect(m_viewer, SIGNAL(openClientRoom(const QString &)), &host,
                    SIGNAL(openClientRoom(const QString &))));
}

namespace {

int connectedProxies(const ZvServerProcessHost &host)
{
    int count = 0;
    // Counts the host's children by class name; each connected client is expected to add one.
    for (QObject *object : host.findChildren<QObject *>())
        count += object->inherits("ZvServerChannelProxy");
    return count;
}

} // namespace

void tst_AttentionViewer::placedAtBottomRightWhileHidden()
{
    AttentionViewer &viewer = *m_viewer;
    // Loading the QML placed the window without showing it.
    QVERIFY(!viewer.isVisible());
    // 1710 + 190 = 1900 and 800 + 230 = 1030, so the window leaves 20 px on the right and 50 px
    // below on the 1920 x 1080 screen.
    QCOMPARE(viewer.geometry(), QRect(1710, 800, 190, 230));
    QVERIFY(!currentCard(viewer));

    showAndWait(viewer, QStringLiteral("1"), QString(), QStringLiteral("n"));
    QCOMPARE(viewer.geometry(), QRect(1710, 800, 190, 230));
    // framePosition equals the geometry's corner, since the frameless window has no frame offset.
    QCOMPARE(viewer.framePosition(), QPoint(1710, 800));

    QVERIFY(viewer.flags().testFlag(Qt::Tool));
    QVERIFY(viewer.flags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(viewer.flags().testFlag(Qt::FramelessWindowHint));

    // No font file beside the program: the fallback family.
    const QString appPath = viewer.getAppPath();
    QVERIFY(appPath.startsWith(QLatin1String("file:///")));
    QVERIFY(appPath.endsWith(QLatin1Char('/')));
    QVERIFY(!QFile::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/font/MSYH.TTC")));
    QCOMPARE(viewer.rootObject()->property("font_yahei").toString(), QStringLiteral("MicroSoft Yahei"));
}

void tst_AttentionViewer::showsCardWithAvatarAndButton()
{
    HttpTestServer avatarServer;
    // A plain green image, so the avatar's centre can be recognised by colour.
    avatarServer.setResponse(200, pngOf(Qt::green), "image/png");
    QVERIFY(avatarServer.start());

    AttentionViewer &viewer = *m_viewer;
    showAndWait(viewer, QStringLiteral("1001"), avatarServer.url(QStringLiteral("/a.png")).toString(),
                QStringLiteral("主播小明"));
    QQuickItem *card = currentCard(viewer);

    // Layout inside the 190 x 230 window.
    QQuickItem *label = findText(card, QStringLiteral("进入直播间"));
    QVERIFY(label);
    QQuickItem *button = label->parentItem();
    QQuickItem *nickname = findText(card, QStringLiteral("主播小明"));
    QVERIFY(nickname);
    QVERIFY(findText(card, QStringLiteral("正在直播中")));
    QQuickItem *badge = findImage(card, QStringLiteral("qrc:/online.png"));
    QVERIFY(badge);
    QQuickItem *cross = findImage(card, QStringLiteral("qrc:/reminder_close.png"));
    QVERIFY(cross);
    QCOMPARE(sceneRect(badge), QRect(105, 75, 20, 20));
    QCOMPARE(sceneRect(cross), QRect(156, 25, 9, 9));
    QCOMPARE(sceneRect(nickname).topLeft(), QPoint(35, 101));
    QCOMPARE(sceneRect(nickname).width(), 120);
    const QRect buttonRect = sceneRect(button);
    QCOMPARE(buttonRect.left(), 55);
    QCOMPARE(buttonRect.size(), QSize(80, 28));
    // The button ends above y 210, inside the white card, whose bottom right is sampled at (167,
    // 207).
    QVERIFY(buttonRect.bottom() < 210);

    // The avatar arrives from the network and is cut to a circle.
    QTRY_VERIFY_WITH_TIMEOUT(near(pixel(viewer, {95, 65}), Qt::green), 30000);

    const QImage grab = viewer.grabWindow();
    // With ZV_TEST_ARTIFACTS unset, QDir of an empty path is the current folder.
    const QString artefact = QDir(qEnvironmentVariable("ZV_TEST_ARTIFACTS"))
        .filePath(QStringLiteral("attentionviewer-card.png"));
    QVERIFY2(grab.save(artefact, "PNG"), qPrintable(artefact));

    // A named point and a test on its colour, so a failure message names the region and its actual
    // rgba.
    struct Expect
    {
        const char *what;
        QPoint at;
        std::function<bool(const QColor &)> holds;
    };
    const auto isWhite = [](const QColor &c) { return near(c, Qt::white); };
    // Shadow means partly transparent (alpha 1 to 127) and near black.
    const auto isShadow = [](const QColor &c) {
        return c.alpha() > 0 && c.alpha() < 128 && c.red() < 40 && c.green() < 40 && c.blue() < 40;
    };
    const QList<Expect> expectations = {
        {"white card, left edge", {22, 150}, isWhite},
        {"white card, bottom right", {167, 207}, isWhite},
        {"avatar corner outside the circle", {76, 46}, isWhite},
        {"avatar centre", {95, 65}, [](const QColor &c) { return near(c, Qt::green); }},
        {"button beside its label", {buttonRect.left() + 3, buttonRect.center().y()},
         [](const QColor &c) { return near(c, ButtonOrange); }},
        {"shadow in the left margin", {12, 115}, isShadow},
        {"shadow in the bottom margin", {95, 214}, isShadow},
        {"transparent window corner", {0, 0}, [](const QColor &c) { return c.alpha() == 0; }},
    };
    for (const Expect &e : expectations)
        QVERIFY2(e.holds(grab.pixelColor(e.at)), qPrintable(QStringLiteral("%1 at (%2,%3): %4")
                     .arg(QLatin1String(e.what)).arg(e.at.x()).arg(e.at.y()).arg(describe(grab.pixelColor(e.at)))));

    // The label is drawn in white on the orange button.
    const QRect labelRect = sceneRect(label);
    QVERIFY(buttonRect.contains(labelRect));
    int whitish = 0;
    for (int y = labelRect.top(); y <= labelRect.bottom(); ++y) {
        for (int x = labelRect.left(); x <= labelRect.right(); ++x) {
            const QColor c = grab.pixelColor(x, y);
            // The orange has green 93 and blue 35, so only pixels of the white label, or blended
            // with it, pass the check.
            whitish += c.green() > 200 && c.blue() > 200;
        }
    }
    // More than 20 such pixels shows the label is drawn in white, without depending on exact glyph
    // shapes.
    QVERIFY2(whitish > 20, qPrintable(QString::number(whitish)));

    // A long nickname is cut at the right; a short one is not.
    QVERIFY(!nickname->property("truncated").toBool());
    // 40 copies of one wide character do not fit the 120 px nickname width, so the text item
    // reports truncated.
    showAndWait(viewer, QStringLiteral("1001"), QString(), QString(40, QChar(0x4E3B)));
    QVERIFY(findText(currentCard(viewer), QString(40, QChar(0x4E3B)))->property("truncated").toBool());
}

void tst_AttentionViewer::secondReminderReplacesCard()
{
    AttentionViewer &viewer = *m_viewer;
    // Each showWindow is expected to emit showReminder with its three arguments.
    QSignalSpy reminders(&viewer, &AttentionViewer::showReminder);
    showAndWait(viewer, QStringLiteral("1"), QString(), QStringLiteral("first"));
    // Called without waiting, since the window is already shown; the change of card is awaited
    // below.
    viewer.showWindow(QStringLiteral("2"), QStringLiteral("user_avatar_place_holder.png"), QStringLiteral("second"));
    QCOMPARE(reminders.count(), 2);
    QCOMPARE(reminders.at(1), (QList<QVariant>{QStringLiteral("2"), QStringLiteral("user_avatar_place_holder.png"),
                                                QStringLiteral("second")}));
    QVERIFY(viewer.isVisible());

    QQuickItem *root = viewer.rootObject();
    // The old card goes away asynchronously, so the test waits until the root holds only the new
    // one.
    QTRY_COMPARE(root->childItems().size(), 1);
    QQuickItem *card = currentCard(viewer);
    QCOMPARE(root->childItems().first(), card);
    QCOMPARE(card->property("roomId").toString(), QStringLiteral("2"));
    QCOMPARE(card->property("nickName").toString(), QStringLiteral("second"));
    QVERIFY(findText(card, QStringLiteral("second")));
    QVERIFY(!findText(card, QStringLiteral("first")));
}

void tst_AttentionViewer::closeCrossHidesWindow()
{
    AttentionViewer &viewer = *m_viewer;
    showAndWait(viewer, QStringLiteral("1"), QString(), QStringLiteral("n"));
    QSignalSpy opened(&viewer, &AttentionViewer::openClientRoom);

    QQuickItem *cross = findImage(currentCard(viewer), QStringLiteral("qrc:/reminder_close.png"));
    // Clicks the centre of the 9 x 9 cross image.
    QTest::mouseClick(&viewer, Qt::LeftButton, Qt::NoModifier, sceneRect(cross).center());
    QTRY_VERIFY(!viewer.isVisible());
    QTRY_VERIFY(!currentCard(viewer));
    QCOMPARE(viewer.rootObject()->childItems().size(), 0);
    // Closing with the cross does not start the client.
    QCOMPARE(opened.count(), 0);

    // A reminder after a closed card shows a new one.
    showAndWait(viewer, QStringLiteral("2"), QString(), QStringLiteral("again"));
    QVERIFY(viewer.isVisible());
    QCOMPARE(currentCard(viewer)->property("roomId").toString(), QStringLiteral("2"));
    QCOMPARE(viewer.geometry(), QRect(1710, 800, 190, 230));
}

void tst_AttentionViewer::labelClickStartsClientOnRoom_data()
{
    QTest::addColumn<QString>("roomId");

    QTest::newRow("digits") << QStringLiteral("1234");
    // Rows with blanks, tabs, quotes and backslashes check that the id reaches the client as part
    // of one argument after Windows-rule quoting.
    QTest::newRow("blank") << QStringLiteral("12 34");
    QTest::newRow("tab") << QStringLiteral("12\t34");
    QTest::newRow("double quotes") << QStringLiteral("a\"b\"");
    QTest::newRow("backslashes before a quote") << QStringLiteral("a\\\\\"b");
    QTest::newRow("trailing backslashes with a blank") << QStringLiteral("a b\\\\");
    QTest::newRow("backslash without blank") << QStringLiteral("a\\b");
    QTest::newRow("Chinese and blank") << QStringLiteral("直播 间");
}

void tst_AttentionViewer::labelClickStartsClientOnRoom()
{
    QFETCH(QString, roomId);
    AttentionViewer &viewer = *m_viewer;
    showAndWait(viewer, roomId, QString(), QStringLiteral("n"));
    QSignalSpy opened(&viewer, &AttentionViewer::openClientRoom);

    // The viewer logs this debug line on the click. Declaring it keeps the log clean, and the test
    // fails if the line is missing.
    QTest::ignoreMessage(QtDebugMsg, "AttentionViewer:openClientRoom");
    QQuickItem *label = findText(currentCard(viewer), QStringLiteral("进入直播间"));
    QTest::mouseClick(&viewer, Qt::LeftButton, Qt::NoModifier, sceneRect(label).center());

    // Counted right after the click, since the signal is emitted within it.
    QCOMPARE(opened.count(), 1);
    QCOMPARE(opened.at(0).at(0).toString(), roomId);
    QTRY_VERIFY(!viewer.isVisible());
    QTRY_VERIFY(!currentCard(viewer));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 30000);
    // Exactly one argument, --roomid= followed by the raw id, however it had to be quoted.
    QCOMPARE(recordedArguments(m_record), QStringList{QStringLiteral("--roomid=") + roomId});
}

void tst_AttentionViewer::labelClickReachesEveryConnectedClient()
{
    ZvServerProcessHost host;
    QVERIFY(host.start());
    connectLikeStartUp(host);
    DesktopClient first;
    DesktopClient second;
    QVERIFY(first.connectToService());
    QVERIFY(second.connectToService());
    // Both proxies exist before the message is sent, so neither client misses the broadcast.
    QTRY_COMPARE(connectedProxies(host), 2);

    // A client asks for the card (message 103); the user clicks the button's label.
    const QString roomId = QStringLiteral("88 \"8\"");
    first.clientStatus(roomId, QString(), QStringLiteral("n"));
    QTRY_VERIFY(currentCard(*m_viewer));
    QVERIFY(QTest::qWaitForWindowExposed(m_viewer));
    QTest::ignoreMessage(QtDebugMsg, "AttentionViewer:openClientRoom");
    QQuickItem *label = findText(currentCard(*m_viewer), QStringLiteral("进入直播间"));
    QTest::mouseClick(m_viewer, Qt::LeftButton, Qt::NoModifier, sceneRect(label).center());

    // Every connected client hears that the desktop client was started on the room (message 106).
    for (DesktopClient *client : {&first, &second}) {
        QVERIFY(client->waitForMessage(DesktopClient::OpenClientRoom));
        QCOMPARE(client->takeMessage(DesktopClient::OpenClientRoom).fields, QVariantList{roomId});
        // After taking 106, nothing else is queued for either client.
        QVERIFY(client->messages().isEmpty());
    }
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 30000);
    QCOMPARE(recordedArguments(m_record), QStringList{QStringLiteral("--roomid=") + roomId});
}

void tst_AttentionViewer::clickBesideLabelDoesNothing()
{
    AttentionViewer &viewer = *m_viewer;
    showAndWait(viewer, QStringLiteral("1234"), QString(), QStringLiteral("n"));
    QQuickItem *card = currentCard(viewer);
    QSignalSpy opened(&viewer, &AttentionViewer::openClientRoom);

    QQuickItem *label = findText(card, QStringLiteral("进入直播间"));
    const QRect buttonRect = sceneRect(label->parentItem());
    const QRect labelRect = sceneRect(label);
    // The orange point sampled in showsCardWithAvatarAndButton, confirmed to lie outside the
    // label.
    const QPoint besideLabel(buttonRect.left() + 3, buttonRect.center().y());
    QVERIFY(!labelRect.contains(besideLabel));
    QTest::mouseClick(&viewer, Qt::LeftButton, Qt::NoModifier, besideLabel);
    // A second click near the button's bottom edge, also off the label.
    QTest::mouseClick(&viewer, Qt::LeftButton, Qt::NoModifier, {buttonRect.center().x(), buttonRect.bottom() - 1});

    // openRoom runs inside the click, so a start would already have been reported.
    QCOMPARE(opened.count(), 0);
    QVERIFY(viewer.isVisible());
    QCOMPARE(currentCard(viewer), card);
    // No record file, so no client was started.
    QVERIFY(!QFile::exists(m_record));
}

void tst_AttentionViewer::missingClientGivesErrorCode()
{
    // The client is moved away for the length of this test only.
    const QString away = clientPath() + QStringLiteral(".away");
    QVERIFY(QFile::rename(clientPath(), away));
    // Renamed back even when a check fails and the function returns early.
    const auto restore = qScopeGuard([&] { QFile::rename(away, clientPath()); });

    ZvServerProcessHost host;
    QVERIFY(host.start());
    connectLikeStartUp(host);
    DesktopClient client;
    QVERIFY(client.connectToService());
    QTRY_COMPARE(connectedProxies(host), 1);

    AttentionViewer &viewer = *m_viewer;
    showAndWait(viewer, QStringLiteral("1234"), QString(), QStringLiteral("n"));
    QSignalSpy opened(&viewer, &AttentionViewer::openClientRoom);

    // 2 is the file-not-found code, as reportsWindowsErrorCodes gives for a missing file.
    QTest::ignoreMessage(QtDebugMsg, "Execute Error Code: 2");
    QQuickItem *label = findText(currentCard(viewer), QStringLiteral("进入直播间"));
    QTest::mouseClick(&viewer, Qt::LeftButton, Qt::NoModifier, sceneRect(label).center());

    // openClientRoom is not emitted when the start fails.
    QCOMPARE(opened.count(), 0);
    // The card is gone and the window hidden all the same.
    QTRY_VERIFY(!viewer.isVisible());
    QTRY_VERIFY(!currentCard(viewer));

    // No 106 went out: the next message the client gets is a tip sent after the click.
    emit host.onlineTipsInfo(QStringLiteral("5"), QString(), QStringLiteral("n5"));
    QVERIFY(client.waitForMessage(DesktopClient::OnlineTipsInfo));
    QCOMPARE(client.messages().size(), 1);
}

void tst_AttentionViewer::failedAvatarShowsPlaceholder()
{
    HttpTestServer avatarServer;
    avatarServer.setResponse(404, "not found", "text/plain");
    QVERIFY(avatarServer.start());
    QSignalSpy requests(&avatarServer, &HttpTestServer::requestReceived);
    // The 404 makes the QML image fail with this warning. Declaring it stops it being printed, but
    // it still reaches the engine's warnings signal, counted below.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
        "^qrc:/UserAvatar.qml:\\d+:\\d+: QML AnimatedImage: Error Reading Animated Image File "
        "http://127.0.0.1:\\d+/avatar/1.png$")));

    AttentionViewer &viewer = *m_viewer;
    showAndWait(viewer, QStringLiteral("1"), avatarServer.url(QStringLiteral("/avatar/1.png")).toString(),
                QStringLiteral("n"));
    QTRY_COMPARE_WITH_TIMEOUT(requests.count(), 1, 30000);
    // The server saw the path given to url, so the viewer fetched the avatar URL unchanged.
    QCOMPARE(avatarServer.requests().at(0).target, QByteArray("/avatar/1.png"));

    // A point of the light-blue disc of the placeholder, beside its figure.
    QTRY_VERIFY_WITH_TIMEOUT(near(pixel(viewer, {83, 65}), PlaceholderBlue), 30000);
    QVERIFY(near(pixel(viewer, {95, 58}), Qt::white)); // the figure's head
    QCOMPARE(m_qmlWarnings->count(), 1); // the failed download, expected above
    // Cleared so that cleanup, which fails on any spied warning, accepts this expected one.
    m_qmlWarnings->clear();
}

void tst_AttentionViewer::closingEndsEventLoopHidingDoesNot()
{
    AttentionViewer &viewer = *m_viewer;
    showAndWait(viewer, QStringLiteral("1"), QString(), QStringLiteral("n"));

    QTimer::singleShot(0, &viewer, &AttentionViewer::hideWindow);
    QTimer::singleShot(300, qApp, [] { QCoreApplication::exit(7); });
    // hideWindow runs inside the loop, yet the loop ends only through the 300 ms exit with code 7,
    // so hiding does not quit.
    QCOMPARE(QCoreApplication::exec(), 7);
    QVERIFY(!viewer.isVisible());

    showAndWait(viewer, QStringLiteral("2"), QString(), QStringLiteral("n"));
    QTimer::singleShot(0, &viewer, &QWindow::close);
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    guard.start(60000);
    // Closing the last visible window quits the loop with 0. The guard would end it with 99 after
    // 60 s if it did not.
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!viewer.isVisible());
}

QTEST_MAIN(tst_AttentionViewer)
#include "tst_attentionviewer.moc"
