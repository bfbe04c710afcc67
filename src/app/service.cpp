#include "service.h"

#include "apimanager.h"
#include "attentionviewer.h"
#include "chanpointthread.h"
#include "commandline.h"
#include "crashreporter.h"
#include "deviceinfo.h"
#include "graphicscardinfo.h"
#include "localconfig.h"
#include "networkbearers.h"
#include "onlinetipsrequest.h"
#include "openglchecker.h"
#include "updateloguploader.h"
#include "zvserverprocesshost.h"

#include <system.h>

#include <QApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStandardPaths>
#include <QString>

#include <easylogging++.h>

int runService(int argc, char *argv[])
{
    zvsys::holdTerminationSignals();

    // One instance per session; the first one holds the lock until the process ends.
    static zvsys::NamedMutex s_instanceMutex = zvsys::createNamedMutex("ZolvaServiceMutex");
    if (s_instanceMutex.result == zvsys::MutexResult::AlreadyExists) {
        zvsys::closeHandle(s_instanceMutex);
        return 0;
    }
    if (s_instanceMutex.result == zvsys::MutexResult::Failed)
        LOG(WARNING) << "single-instance lock not taken, running without it: " << s_instanceMutex.error;

    // Every client connection and playback costs descriptors: take all that the system allows.
    unsigned long long descriptorsBefore = 0;
    unsigned long long descriptors = 0;
    if (!zvsys::raiseDescriptorLimit(descriptorsBefore, descriptors))
        LOG(WARNING) << "cannot raise the descriptor limit";
    else if (descriptors != descriptorsBefore)
        LOG(INFO) << "descriptor limit raised from " << descriptorsBefore << " to " << descriptors;

    // Crash reporting for "zv_service" at appVersion(), before the application object; it is
    // destroyed last, which uninstalls it.
    CrashReporter crashReporter(QStringLiteral("zv_service"), appVersion(), nullptr);

    // Graphics cards attached to the crash report.
    GraphicsCardInfo graphicsCardInfo(nullptr);
    for (int i = 0; i < graphicsCardInfo.count(); ++i)
        crashReporter.addGraphicsCard(graphicsCardInfo.name(i), graphicsCardInfo.driverVersion(i), i);

    // OpenGL renderer and version attached to the crash report: empty until the probe, which
    // runs in a process of its own once the event loop runs, answers (and after a failed probe);
    // its answer replaces them from the event loop.
    OpenGLChecker openGLChecker(nullptr);
    crashReporter.addCurrentCard(openGLChecker.renderer(), openGLChecker.version());
    QObject::connect(&openGLChecker, &OpenGLChecker::finished, &crashReporter, [&crashReporter, &openGLChecker] {
        crashReporter.addCurrentCard(openGLChecker.renderer(), openGLChecker.version());
        LOG(INFO) << "OpenGL renderer \"" << openGLChecker.renderer() << "\", version \""
                  << openGLChecker.version() << "\" in crash reports";
    });

    // Application object, with the QML disk cache off before any engine exists.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication app(argc, argv);
    qputenv("QML_DISABLE_DISK_CACHE", "true");
    // Headless platforms give no OpenGL context, and Qt Quick aborts the process without one: the
    // card is drawn in software there.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")
        || QGuiApplication::platformName() == QLatin1String("minimal"))
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    // Before the first network manager (the worker threads below make theirs): no engine that
    // polls the network interfaces, which would wake the idle service every 10 s.
    loadNetworkBearersWithoutPolling();
    zvsys::installTerminationHandler([] { QCoreApplication::quit(); });

    // Command line.
    CommandLine commandLine;
    commandLine.parse(app);
    const QString env = commandLine.value(QStringLiteral("env"));

    // Environment of the endpoint table: "release" when env is empty.
    ApiManager::instance()->setEnv(env.isEmpty() ? QStringLiteral("release") : env);

    // Process host: local server "zv_service" and the P2P SDK; without the name the service runs
    // on without the client link.
    ZvServerProcessHost host;
    host.start();

    // Statistics thread; its constructor points LocalConfig at the service's own config.ini. A
    // thread that cannot start (the process limit, say) costs that job only: the service runs on.
    ChanPointThread *chanPointThread = new ChanPointThread();
    chanPointThread->start(QThread::InheritPriority);
    if (!chanPointThread->isRunning() && !chanPointThread->isFinished())
        LOG(ERROR) << "statistics thread not started: no channel statistics are reported";
    // Update-log uploader thread.
    auto *updateLogUploader = new UpdateLogUploader(QStringLiteral(""), nullptr);
    updateLogUploader->start(QThread::InheritPriority);
    if (!updateLogUploader->isRunning() && !updateLogUploader->isFinished())
        LOG(ERROR) << "update-log uploader thread not started: no update logs are uploaded";

    // The desktop client's configuration.
    const QString dataLocation = QStandardPaths::writableLocation(QStandardPaths::DataLocation);
    const QString clientConfigPath = LocalConfig::clientConfigPath(dataLocation);
    LocalConfig::instance()->setPath(clientConfigPath);

    // User token and the reminder poller.
    const QString token = LocalConfig::instance()->readParamAsString(QStringLiteral("userInfo"),
                                                                     QStringLiteral("token"), QString());
    OnlineTipsRequest::getInstance(&host, token);

    // The five-minute poll when the reminders are switched on.
    const bool broadcastAttention = LocalConfig::instance()->readParamAsBool(
        QStringLiteral("userInfo"), QStringLiteral("isBroadcastAttention"), false);
    if (broadcastAttention)
        OnlineTipsRequest::getInstance()->startRequest(OnlineTipsRequest::PollInterval);

    // Reminder window and its two connections.
    AttentionViewer attentionViewer(nullptr);
    QObject::connect(&host, SIGNAL(showWindow(const QString &, const QString &, const QString &)),
                     &attentionViewer, SLOT(showWindow(const QString &, const QString &, const QString &)));
    QObject::connect(&attentionViewer, SIGNAL(openClientRoom(const QString &)),
                     &host, SIGNAL(openClientRoom(const QString &)));

    // Event loop.
    const int exitCode = app.exec();

    // The statistics thread may be asleep for hours: wake it and let it end before the teardown
    // (a thread that never started is not waited for).
    chanPointThread->stopImmediately();
    chanPointThread->wait();
    delete chanPointThread;
    // The uploader's destructor stops it, waking it from its pause, and waits for its pass.
    delete updateLogUploader;

    return exitCode;
}
