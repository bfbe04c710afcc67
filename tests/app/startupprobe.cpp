// The service's start-up, run in this process: once its event loop runs, the probe prints what the
// start-up left behind and ends the loop. Tests start it as a process, one start-up per run.
#include "apimanager.h"
#include "loggingsetup.h"
#include "onlinetipsrequest.h"
#include "service.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

#include <easylogging++.h>

INITIALIZE_EASYLOGGINGPP

// As in the service: set up before main and after the storage above.
static LoggingSetup s_loggingSetup;

namespace {

void report()
{
    std::printf("PROBE env=%d\n", ApiManager::instance()->env());
    OnlineTipsRequest *poller = OnlineTipsRequest::getInstance();
    const QTimer *timer = poller ? poller->findChild<QTimer *>() : nullptr;
    if (timer) {
        std::printf("PROBE poller=1 active=%d interval=%d remaining=%d\n", int(timer->isActive()),
                    timer->interval(), timer->remainingTime());
    }
    // The service's environment, which the programs it starts inherit.
    if (qEnvironmentVariableIsSet("QT_EXCLUDE_GENERIC_BEARER"))
        std::printf("PROBE excludeGenericBearer=%s\n", qgetenv("QT_EXCLUDE_GENERIC_BEARER").constData());
    std::fflush(stdout);
    QCoreApplication::exit(0);
}

void scheduleReport()
{
    QTimer::singleShot(0, report);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(scheduleReport)

int main(int argc, char *argv[])
{
    return runService(argc, argv);
}
