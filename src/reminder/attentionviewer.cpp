#include "attentionviewer.h"

#include <system.h>

#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QScreen>
#include <QUrl>

// The resource trees live in this static library; naming them here links them into every program
// that uses the window, and their registration runs before main. (Outside any namespace, as the
// resource initialisers are global functions.)
static void initResources()
{
    Q_INIT_RESOURCE(qml);
    Q_INIT_RESOURCE(images);
}

namespace {

const struct ResourceRegistration
{
    ResourceRegistration() { initResources(); }
} s_resources;

// One command-line argument quoted so that the Windows splitting rules give it back unchanged.
QString quoteArgument(const QString &argument)
{
    if (!argument.contains(QLatin1Char(' ')) && !argument.contains(QLatin1Char('\t'))
        && !argument.contains(QLatin1Char('"')))
        return argument;

    QString quoted(QLatin1Char('"'));
    int backslashes = 0;
    for (const QChar c : argument) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == QLatin1Char('"')) {
            quoted += QString(backslashes * 2 + 1, QLatin1Char('\\'));
        } else {
            quoted += QString(backslashes, QLatin1Char('\\'));
        }
        backslashes = 0;
        quoted += c;
    }
    quoted += QString(backslashes * 2, QLatin1Char('\\'));
    quoted += QLatin1Char('"');
    return quoted;
}

} // namespace

AttentionViewer::AttentionViewer(QWindow *parent)
    : QQuickView(parent)
{
    connect(engine(), SIGNAL(quit()), this, SLOT(close()));
    setMinimumSize(QSize(100, 100));
    rootContext()->setContextProperty(QStringLiteral("_attention_viewer"), this);
    setModality(Qt::WindowModal);
    initWindow();
}

AttentionViewer::~AttentionViewer() = default;

void AttentionViewer::initWindow()
{
    setFlags(flags() | Qt::Tool | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint);
    setColor(Qt::transparent);
    setSource(QUrl(QStringLiteral("qrc:/main.qml"), QUrl::TolerantMode));
}

void AttentionViewer::showWindow(const QString &roomId, const QString &roomSrc, const QString &nickName)
{
    show();
    emit showReminder(roomId, roomSrc, nickName);
}

void AttentionViewer::setGeometry(int posx, int posy, int w, int h)
{
    QWindow::setGeometry(posx, posy, w, h);
}

void AttentionViewer::setGeometry(QRect geometry)
{
    QWindow::setGeometry(geometry);
}

void AttentionViewer::setAttentionViewerGeometry(int offsetX, int offsetY, int w, int h)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The full screen, taskbar included; the primary screen's origin is the desktop's origin.
    const QRect screenGeometry = screen->geometry();
    const int x = screenGeometry.width() - w + offsetX;
    const int y = screenGeometry.height() - h + offsetY;
    setGeometry(x, y, w, h);
}

void AttentionViewer::openRoom(const QString &roomId)
{
    const QString appFilePath = QCoreApplication::applicationFilePath();
    const QString program = appFilePath.left(appFilePath.lastIndexOf(QLatin1Char('/')) + 1)
        + QStringLiteral("zv_PCClient.exe");
    const QString parameters = quoteArgument(QStringLiteral("--roomid=") + roomId);

    const std::uintptr_t result = zvsys::shellExecute("open", program.toStdString(),
                                                      parameters.toStdString(), std::string(),
                                                      zvsys::Show);
    if (result > 32) {
        qDebug() << "AttentionViewer:openClientRoom";
        emit openClientRoom(roomId);
    } else {
        qDebug() << "Execute Error Code:" << static_cast<qulonglong>(result);
    }
}

void AttentionViewer::hideWindow()
{
    hide();
}

QString AttentionViewer::getAppPath()
{
    // "file:///" and the directory: on Linux the directory's own leading "/" is the third slash.
    return QUrl::fromLocalFile(QCoreApplication::applicationDirPath()).toString(QUrl::FullyEncoded)
        + QLatin1Char('/');
}
