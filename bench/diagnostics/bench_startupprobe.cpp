// What the OpenGL probe costs the service at start-up and while idle, under an Xvfb display of its
// own (Mesa's software renderer). Each round starts, in rotating order and each in fresh folders
// with its log written to a file:
//   service        the built zv_service, zv_opengl_probe beside it;
//   without probe  the same zv_service copied into a folder without zv_opengl_probe (its probe
//                  finds no program and the OpenGL properties stay empty);
//   bare           zv_bare_service, a bare Qt Quick program on the same socket name;
// once with Qt's OpenGL as it comes and once with QT_XCB_GL_INTEGRATION=none (Qt loads no driver).
// Measured per start:
//   start-up      exec to the local socket "zv_service" accepting;
//   first answer  exec to the 101 that answers a message 100 with an empty URL (not for bare,
//                 which answers nothing);
//   idle memory   resident set a second after start-up;
//   driver        whether the process maps a GL driver (/proc/PID/maps: *_dri.so, libLLVM,
//                 libGLX_mesa).
// Prints every round, then the median of the per-round ratios with min and max.
//
//   bench_startupprobe [--rounds R] [--service PATH] [--without-probe PATH]
// (default 10 rounds; --service and --without-probe compare other builds, e.g. an older one).

#include "benchdisplay.h"
#include "benchservice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Sample
{
    double startupMs = 0;
    double firstAnswerMs = 0;
    double rssMiB = 0;
    bool mapsDriver = false;
};

enum Program { Service, WithoutProbe, Bare, ProgramCount };
const char *const ProgramNames[ProgramCount] = {"service", "without probe", "bare"};

bool mapsGlDriver(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = maps.readAll();
    return text.contains("_dri.so") || text.contains("libLLVM") || text.contains("libGLX_mesa");
}

// Milliseconds from now until the service answers a message 100 with its 101, or -1.
double firstAnswer(BenchService &service)
{
    QElapsedTimer clock;
    clock.start();
    QLocalSocket socket;
    socket.connectToServer(service.socketName());
    if (!socket.waitForConnected(5000))
        return -1;
    socket.write(linkFrame(100, QStringLiteral("bench"), QString()));
    socket.flush();
    QByteArray pending;
    const QByteArray payload = waitForFrame(socket, pending, 10000);
    if (payload.isEmpty() || parseStreamResult(payload).type != 101)
        return -1;
    return double(clock.nsecsElapsed()) / 1e6;
}

bool runOnce(const QString &executable, Program program, const QByteArray &display, bool qtOpenGl, Sample *sample)
{
    BenchService service(executable);
    QFile deploy(service.path("deploy.ini"));
    if (!deploy.open(QIODevice::WriteOnly))
        return false;
    deploy.write("[Crash]\nhost=127.0.0.1:9\n");
    deploy.close();
    service.setEnvironment(QStringLiteral("ZV_DEPLOY_INI"), deploy.fileName());
    service.useDisplay(display);
    service.setEnvironment(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
    service.setEnvironment(QStringLiteral("QT_XCB_GL_INTEGRATION"), qtOpenGl ? QString() : QStringLiteral("none"));
    if (!service.start())
        return false;
    sample->startupMs = service.startupMs();
    if (program != Bare) {
        const double answer = firstAnswer(service);
        if (answer < 0)
            return false;
        sample->firstAnswerMs = sample->startupMs + answer;
    }
    QThread::msleep(1000);
    sample->rssMiB = double(service.rssKiB()) / 1024.0;
    sample->mapsDriver = mapsGlDriver(service.processId());
    service.stop();
    return sample->rssMiB > 0;
}

QString argument(const QStringList &args, const QString &name, const QString &fallback)
{
    const int at = args.indexOf(name);
    return at > 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

// A copy of the service in a folder with the crash sender beside it, but no probe program.
QString copyWithoutProbe(const QTemporaryDir &dir, const QString &service)
{
    const QString copy = dir.filePath(QStringLiteral("zv_service"));
    const QString sender = QFileInfo(service).absolutePath() + QStringLiteral("/zv_crash_sender");
    if (!QFile::copy(service, copy) || !QFile::link(sender, dir.filePath(QStringLiteral("zv_crash_sender"))))
        return QString();
    return copy;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int rounds = std::max(1, argument(args, QStringLiteral("--rounds"), QStringLiteral("10")).toInt());
    const QString serviceExe = argument(args, QStringLiteral("--service"), QStringLiteral(ZV_SERVICE_EXE));
    QTemporaryDir copyDir;
    QString withoutProbeExe = argument(args, QStringLiteral("--without-probe"), QString());
    if (withoutProbeExe.isEmpty() && copyDir.isValid())
        withoutProbeExe = copyWithoutProbe(copyDir, serviceExe);
    if (withoutProbeExe.isEmpty()) {
        std::fprintf(stderr, "cannot make the service's copy without the probe\n");
        return 1;
    }
    const QString executables[ProgramCount] = {serviceExe, withoutProbeExe, QStringLiteral(ZV_BARE_EXE)};

    BenchDisplay xvfb;
    if (!xvfb.start()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    std::printf("display %s, %d rounds\nservice %s\nwithout probe %s\n", xvfb.display().constData(), rounds,
                qPrintable(serviceExe), qPrintable(withoutProbeExe));
    std::printf("%-6s %-8s %-14s %10s %12s %9s %7s\n", "round", "Qt GL", "program", "start ms", "answer ms",
                "idle MiB", "driver");

    // [Qt GL on/off] ratio lists
    std::vector<double> startVsWithout[2], startVsBare[2], answerVsWithout[2], memoryVsWithout[2], memoryVsBare[2];
    int serviceDriverRuns[2] = {0, 0};
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int gl = 1; gl >= 0; --gl) {
            Sample samples[ProgramCount];
            bool ok = true;
            for (int i = 0; i < ProgramCount && ok; ++i) {
                const int program = (round + i) % ProgramCount;
                ok = runOnce(executables[program], Program(program), xvfb.display(), gl == 1, &samples[program]);
                if (!ok)
                    std::printf("%-6d %-8s %-14s a start failed\n", round + 1, gl ? "on" : "none",
                                ProgramNames[program]);
            }
            if (!ok) {
                ++failures;
                continue;
            }
            for (int program = 0; program < ProgramCount; ++program) {
                const Sample &s = samples[program];
                std::printf("%-6d %-8s %-14s %10.1f %12.1f %9.1f %7s\n", round + 1, gl ? "on" : "none",
                            ProgramNames[program], s.startupMs, s.firstAnswerMs, s.rssMiB, s.mapsDriver ? "yes" : "no");
            }
            const Sample &service = samples[Service];
            const Sample &without = samples[WithoutProbe];
            const Sample &bare = samples[Bare];
            startVsWithout[gl].push_back(service.startupMs / without.startupMs);
            startVsBare[gl].push_back(service.startupMs / bare.startupMs);
            answerVsWithout[gl].push_back(service.firstAnswerMs / without.firstAnswerMs);
            memoryVsWithout[gl].push_back(service.rssMiB / without.rssMiB);
            memoryVsBare[gl].push_back(service.rssMiB / bare.rssMiB);
            serviceDriverRuns[gl] += service.mapsDriver ? 1 : 0;
        }
    }
    for (int gl = 1; gl >= 0; --gl) {
        std::printf("\nQt's OpenGL %s:\n", gl ? "as it comes" : "off (QT_XCB_GL_INTEGRATION=none)");
        printRatios("  start-up, service / without probe", startVsWithout[gl]);
        printRatios("  start-up, service / bare", startVsBare[gl]);
        printRatios("  first answer, service / without probe", answerVsWithout[gl]);
        printRatios("  idle memory, service / without probe", memoryVsWithout[gl]);
        printRatios("  idle memory, service / bare", memoryVsBare[gl]);
        std::printf("  service mapped a GL driver in %d of %zu rounds\n", serviceDriverRuns[gl],
                    startVsWithout[gl].size());
    }
    return failures ? 1 : 0;
}
