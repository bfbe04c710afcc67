// What the graphics inventory and the OpenGL probe (start-up steps 3 and 4) add to the service's
// start-up time and idle memory, under an Xvfb display of its own. Each round starts the built
// service and a baseline built from the same main with steps 3 and 4 doing nothing, in alternating
// order, each in fresh folders with its log written to a file:
//   start-up time  from starting the process to its local socket "zv_service" accepting;
//   idle memory    resident set one second after that (and its peak so far).
// Prints every round, then the median of the per-round ratios (service / baseline) with min and
// max, and the median of the per-round differences.
//
//   bench_startupprobe [--rounds R]     (default 10)

#include "benchdisplay.h"
#include "benchservice.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Sample
{
    double startupMs = 0;
    double rssMiB = 0;
    double peakMiB = 0;
};

bool runOnce(const QString &executable, const QByteArray &display, Sample *sample)
{
    BenchService service(executable);
    QFile deploy(service.path("deploy.ini"));
    if (!deploy.open(QIODevice::WriteOnly))
        return false;
    deploy.write("[Crash]\nhost=127.0.0.1:9\n");
    deploy.close();
    service.setEnvironment(QStringLiteral("ZV_DEPLOY_INI"), deploy.fileName());
    service.useDisplay(display);
    if (!service.start())
        return false;
    sample->startupMs = service.startupMs();
    QThread::msleep(1000);
    sample->rssMiB = double(service.rssKiB()) / 1024.0;
    sample->peakMiB = double(service.peakRssKiB()) / 1024.0;
    service.stop();
    return sample->rssMiB > 0;
}

void printSummary(const char *what, const char *unit, const std::vector<double> &ratios,
                  const std::vector<double> &differences)
{
    std::printf("%-14s service / baseline: median %.3f, min %.3f, max %.3f; added median %+.2f %s\n", what,
                medianOf(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), medianOf(differences), unit);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int rounds = 10;
    const QStringList args = app.arguments();
    const int at = args.indexOf(QStringLiteral("--rounds"));
    if (at > 0 && at + 1 < args.size())
        rounds = std::max(1, args.at(at + 1).toInt());

    BenchDisplay xvfb;
    if (!xvfb.start()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    std::printf("display %s, %d rounds; memory: resident a second after start-up (peak)\n"
                "%-6s %12s %12s %20s %20s\n",
                xvfb.display().constData(), rounds, "round", "service ms", "baseline ms", "service MiB", "baseline MiB");

    std::vector<double> timeRatios, timeAdded, memoryRatios, memoryAdded, peakRatios, peakAdded;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        Sample service, baseline;
        bool ok;
        if (round % 2 == 0)
            ok = runOnce(QStringLiteral(ZV_SERVICE_EXE), xvfb.display(), &service)
                && runOnce(QStringLiteral(ZV_BASELINE_EXE), xvfb.display(), &baseline);
        else
            ok = runOnce(QStringLiteral(ZV_BASELINE_EXE), xvfb.display(), &baseline)
                && runOnce(QStringLiteral(ZV_SERVICE_EXE), xvfb.display(), &service);
        if (!ok) {
            std::printf("%-6d a start failed\n", round + 1);
            ++failures;
            continue;
        }
        std::printf("%-6d %12.1f %12.1f %11.1f (%6.1f) %11.1f (%6.1f)\n", round + 1, service.startupMs,
                    baseline.startupMs, service.rssMiB, service.peakMiB, baseline.rssMiB, baseline.peakMiB);
        timeRatios.push_back(service.startupMs / baseline.startupMs);
        timeAdded.push_back(service.startupMs - baseline.startupMs);
        memoryRatios.push_back(service.rssMiB / baseline.rssMiB);
        memoryAdded.push_back(service.rssMiB - baseline.rssMiB);
        peakRatios.push_back(service.peakMiB / baseline.peakMiB);
        peakAdded.push_back(service.peakMiB - baseline.peakMiB);
    }
    if (timeRatios.empty())
        return 1;
    printSummary("start-up time", "ms", timeRatios, timeAdded);
    printSummary("idle memory", "MiB", memoryRatios, memoryAdded);
    printSummary("peak memory", "MiB", peakRatios, peakAdded);
    return failures ? 1 : 0;
}
