// The baseline that stands for "a program of this kind doing nothing": a bare Qt Quick program
// that listens on the service's socket name "zv_service", accepts and drops connections, and keeps
// one hidden QML view, as the service keeps its reminder window. It logs nothing and starts no
// thread or timer of its own.
#include <QApplication>
#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQmlComponent>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <csignal>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication app(argc, argv);
    // As the service: headless platforms give no OpenGL context.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")
        || QGuiApplication::platformName() == QLatin1String("minimal"))
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    // SIGTERM ends the process at once, which is all a benchmark asks of it.
    std::signal(SIGTERM, SIG_DFL);

    QQuickView view;
    QQmlComponent component(view.engine());
    component.setData(QByteArrayLiteral("import QtQuick 2.0\nItem { width: 300; height: 100 }\n"), QUrl());
    view.setContent(QUrl(), &component, component.create());

    QLocalServer server;
    QLocalServer::removeServer(QStringLiteral("zv_service"));
    if (!server.listen(QStringLiteral("zv_service"))) {
        std::fprintf(stderr, "bare service cannot listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server] {
        while (QLocalSocket *socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] { socket->readAll(); });
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return app.exec();
}
