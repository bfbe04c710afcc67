// What the graphics inventory and the OpenGL probe (start-up steps 3 and 4) add to the service's
// start-up time and idle memory, under an Xvfb display of its own. Each round starts the built
// service and a baseline built from the same main with steps 3 and 4 doing nothing, in alternating
// order, each in fresh folders with its log written to a file:
//   start-up time  from starting the process to its local socket "zv_service" accepting;
//   idle memory    resident set one second after that.
// Prints every round, then the median of the per-round ratios (service / baseline) with min and
// max, and the median of the per-round differences.
//
//   bench_startupprobe [--rounds R]     (default 10)

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Sample
{
    double startupMs = 0;
    double rssMiB = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double residentMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// An Xvfb of our own; its display number comes back through -displayfd.
pid_t startXvfb(QByteArray *display)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        const QByteArray fd = QByteArray::number(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.constData(), "-screen", "0", "1920x1080x24",
                 "-nolisten", "tcp", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[32] = {};
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
    ::close(fds[0]);
    if (n <= 0)
        return -1;
    *display = ":" + QByteArray(buffer, int(n)).trimmed();
    return pid;
}

bool runOnce(const QString &executable, const QByteArray &display, Sample *sample)
{
    QTemporaryDir root;
    for (const char *dir : {"tmp", "home", "config", "data", "cache", "runtime", "work/logs"})
        QDir().mkpath(root.filePath(QLatin1String(dir)));
    QFile::setPermissions(root.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QFile config(root.filePath(QStringLiteral("work/logging_p2p.conf")));
    config.open(QIODevice::WriteOnly);
    config.write("* GLOBAL:\n    FILENAME = \"logs/zv_service.log\"\n    TO_FILE = true\n"
                 "    TO_STANDARD_OUTPUT = false\n");
    config.close();
    QFile deploy(root.filePath(QStringLiteral("deploy.ini")));
    deploy.open(QIODevice::WriteOnly);
    deploy.write("[Crash]\nhost=127.0.0.1:9\n");
    deploy.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), root.filePath(QStringLiteral("tmp")));
    env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("ZV_DEPLOY_INI"), root.filePath(QStringLiteral("deploy.ini")));
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));

    QProcess service;
    service.setProcessEnvironment(env);
    service.setWorkingDirectory(root.filePath(QStringLiteral("work")));
    service.setStandardOutputFile(root.filePath(QStringLiteral("work/logs/output.txt")));
    service.setStandardErrorFile(root.filePath(QStringLiteral("work/logs/output.txt")), QIODevice::Append);
    const QString socketPath = root.filePath(QStringLiteral("tmp/zv_service"));

    QElapsedTimer clock;
    clock.start();
    service.start(executable, QStringList());
    if (!service.waitForStarted(10000))
        return false;
    bool up = false;
    while (!up && clock.elapsed() < 30000 && service.state() == QProcess::Running) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        up = socket.waitForConnected(100);
        if (!up)
            QThread::usleep(500);
    }
    sample->startupMs = clock.nsecsElapsed() / 1e6;
    if (up) {
        QThread::msleep(1000);
        sample->rssMiB = residentMiB(service.processId());
    }
    ::kill(pid_t(service.processId()), SIGTERM);
    if (!service.waitForFinished(10000)) {
        service.kill();
        service.waitForFinished();
    }
    return up && sample->rssMiB > 0;
}

void printSummary(const char *what, const char *unit, const std::vector<double> &ratios,
                  const std::vector<double> &differences)
{
    std::printf("%-14s ratio median %.3f (min %.3f, max %.3f); added median %+.2f %s\n", what,
                median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), median(differences), unit);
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

    QByteArray display;
    const pid_t xvfb = startXvfb(&display);
    if (xvfb < 0) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    std::printf("display %s, %d rounds\n%-6s %12s %12s %12s %12s\n", display.constData(), rounds, "round",
                "service ms", "baseline ms", "service MiB", "baseline MiB");

    std::vector<double> timeRatios, timeAdded, memoryRatios, memoryAdded;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        Sample service, baseline;
        bool ok;
        if (round % 2 == 0)
            ok = runOnce(QStringLiteral(ZV_SERVICE_EXE), display, &service)
                && runOnce(QStringLiteral(ZV_BASELINE_EXE), display, &baseline);
        else
            ok = runOnce(QStringLiteral(ZV_BASELINE_EXE), display, &baseline)
                && runOnce(QStringLiteral(ZV_SERVICE_EXE), display, &service);
        if (!ok) {
            std::printf("%-6d a start failed\n", round + 1);
            ++failures;
            continue;
        }
        std::printf("%-6d %12.1f %12.1f %12.1f %12.1f\n", round + 1, service.startupMs, baseline.startupMs,
                    service.rssMiB, baseline.rssMiB);
        timeRatios.push_back(service.startupMs / baseline.startupMs);
        timeAdded.push_back(service.startupMs - baseline.startupMs);
        memoryRatios.push_back(service.rssMiB / baseline.rssMiB);
        memoryAdded.push_back(service.rssMiB - baseline.rssMiB);
    }
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);

    if (timeRatios.empty())
        return 1;
    printSummary("start-up time", "ms", timeRatios, timeAdded);
    printSummary("idle memory", "MiB", memoryRatios, memoryAdded);
    return failures ? 1 : 0;
}
