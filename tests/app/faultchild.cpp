// Installs crash reporting and attaches the graphics cards and the OpenGL renderer as the service
// does at start-up, then faults once inside a fault guard (which must come back) and once outside
// any guard (which must be reported).

#include "crashreporter.h"
#include "graphicscardinfo.h"
#include "openglchecker.h"

#include <faultguard.h>

#include <QString>

#include <csignal>

namespace {
int *volatile s_nowhere = nullptr;

void nullWrite()
{
    *s_nowhere = 1;
}
} // namespace

int main()
{
    CrashReporter reporter(QStringLiteral("zv_faultchild"), QStringLiteral("1.0.0.2"), nullptr);
    GraphicsCardInfo graphicsCardInfo(nullptr);
    for (int i = 0; i < graphicsCardInfo.count(); ++i)
        reporter.addGraphicsCard(graphicsCardInfo.name(i), graphicsCardInfo.driverVersion(i), i);
    OpenGLChecker openGLChecker(nullptr);
    openGLChecker.waitForFinished();
    reporter.addCurrentCard(openGLChecker.renderer(), openGLChecker.version());

    if (zvsys::runGuarded([] { nullWrite(); }) != SIGSEGV)
        return 3;
    nullWrite();
    return 0;
}
