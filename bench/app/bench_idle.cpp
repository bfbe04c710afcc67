// What the idle service costs the machine with no client connected: how often its threads wake and
// how much memory it holds, against the bare Qt Quick program (zv_bare_service). Each round starts
// both, in alternating order, each in fresh folders of its own on the offscreen platform with its
// default configuration, waits until both are idle and then counts the context switches of all
// threads of each process side by side over the same window (from /proc/PID/task/*/status); the
// resident set is read at the end of the window. The service's update-log uploader checks temp.ini
// once a minute by default, so a few switches a minute are its floor; the bare program has none.
// Prints every round with the service's threads that woke, then the medians: for switches the
// per-round differences service minus bare (the bare program's count is 0, so no ratio), for
// memory the per-round ratios service / bare.
//
//   bench_idle [--seconds N] [--rounds R]     (defaults 120 and 3)

#include "benchservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QThread>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Context switches, voluntary and not, of each thread of process pid, by thread id.
QMap<QString, long long> threadSwitches(qint64 pid, QMap<QString, QString> *names = nullptr)
{
    QMap<QString, long long> switches;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks.filePath(tid + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        long long count = 0;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                count += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
        switches.insert(tid, count);
        if (names) {
            QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
            if (comm.open(QIODevice::ReadOnly))
                names->insert(tid, QString::fromUtf8(comm.readAll().trimmed()));
        }
    }
    return switches;
}

struct Window
{
    double perMinute = 0;
    double rssMiB = 0;
    QString woken; // "name n, ..." of the threads that switched
};

Window measure(const QMap<QString, long long> &before, const QMap<QString, long long> &after,
               const QMap<QString, QString> &names, double seconds, long rssKiB)
{
    Window window;
    long long total = 0;
    for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
        const long long count = it.value() - before.value(it.key(), 0);
        total += count;
        if (count > 0)
            window.woken += QStringLiteral("%1%2 %3").arg(window.woken.isEmpty() ? "" : ", ",
                                                         names.value(it.key(), it.key())).arg(count);
    }
    window.perMinute = double(total) * 60.0 / seconds;
    window.rssMiB = double(rssKiB) / 1024.0;
    return window;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int seconds = 120;
    int rounds = 3;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--seconds"))
            seconds = qMax(1, args.at(i + 1).toInt());
        else if (args.at(i) == QLatin1String("--rounds"))
            rounds = qMax(1, args.at(i + 1).toInt());
    }
    std::printf("idle window %d s, %d rounds; service %s, bare %s\n", seconds, rounds, ZV_SERVICE_EXE, ZV_BARE_EXE);

    std::vector<double> switchDifferences;
    std::vector<double> rssRatios;
    for (int round = 0; round < rounds; ++round) {
        const bool serviceFirst = round % 2 == 0;
        auto service = std::make_unique<BenchService>();
        auto bare = std::make_unique<BenchService>(QStringLiteral(ZV_BARE_EXE));
        BenchService *order[] = {serviceFirst ? service.get() : bare.get(), serviceFirst ? bare.get() : service.get()};
        bool started = true;
        for (BenchService *program : order)
            started = started && program->start();
        if (!started) {
            std::fprintf(stderr, "round %d: a program did not start\n", round + 1);
            return 1;
        }
        // The probe that saw each socket accept was a client: the service gives memory back a
        // second after its last client left, so the window starts after that.
        QThread::sleep(3);
        for (BenchService *program : order)
            program->waitUntilIdle();

        QMap<QString, QString> serviceNames;
        QMap<QString, QString> bareNames;
        const QMap<QString, long long> serviceBefore = threadSwitches(service->processId());
        const QMap<QString, long long> bareBefore = threadSwitches(bare->processId());
        QThread::sleep(unsigned(seconds));
        const QMap<QString, long long> serviceAfter = threadSwitches(service->processId(), &serviceNames);
        const QMap<QString, long long> bareAfter = threadSwitches(bare->processId(), &bareNames);
        const Window s = measure(serviceBefore, serviceAfter, serviceNames, seconds, service->rssKiB());
        const Window b = measure(bareBefore, bareAfter, bareNames, seconds, bare->rssKiB());

        std::printf("round %d (%s first): switches/min service %.2f, bare %.2f; RSS service %.1f MiB, bare %.1f MiB\n",
                    round + 1, serviceFirst ? "service" : "bare", s.perMinute, b.perMinute, s.rssMiB, b.rssMiB);
        std::printf("  woken in the service: %s\n", s.woken.isEmpty() ? "none" : qPrintable(s.woken));
        if (!b.woken.isEmpty())
            std::printf("  woken in the bare program: %s\n", qPrintable(b.woken));
        std::fflush(stdout);
        switchDifferences.push_back(s.perMinute - b.perMinute);
        rssRatios.push_back(b.rssMiB > 0 ? s.rssMiB / b.rssMiB : 0.0);
    }

    printRatios("switches per minute, service minus bare (a difference, not a ratio: the bare program "
                "has none)", switchDifferences);
    printRatios("RSS, service / bare", rssRatios);
    return 0;
}
