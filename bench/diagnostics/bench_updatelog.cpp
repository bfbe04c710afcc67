// Packing and uploading the update logs: the service against `zip -q` plus `curl -T` of the same
// files to the same FTP server (pyftpdlib on 127.0.0.1:3747, the fixed upload port). The logs are
// generated once (deterministic, timestamped lines of varied content) in the service's
// $TMPDIR/ZolvaUpdateLog; each round sets "onoff=1" in its temp.ini and, in alternating order,
// times the baseline:
//   service   from its "size=" line (packing starts) to its "success" line, both stamped by Qt's
//             message pattern in the service's own clock; the time from writing the switch to the
//             "success" line (which adds up to one "sleeptime" of 1 s) is printed beside it;
//   baseline  `zip -q` of temp.ini and the three logs, then `curl -T` of the archive.
// Memory: the service's peak resident set during the round (VmHWM, reset through clear_refs
// before it) less its resident set just before.
//
//   bench_updatelog [--size-mib 240] [--rounds 5] [--service PATH]   (PATH: another build)

#include "benchservice.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace {

const QString User = QStringLiteral("network_test");
const QString Password = QStringLiteral("B3nchPassw0rd16x");
const int Port = 3747;

// Updater-like log lines: timestamps, levels, threads, paths, sizes, hashes and URLs.
QByteArray logText(qint64 bytes, std::mt19937 &random)
{
    static const char *const levels[] = {"INFO ", "INFO ", "INFO ", "DEBUG", "WARN ", "ERROR"};
    static const char *const events[] = {
        "checking for updates at https://update.example.net/pcclient/channel/%u/manifest.json",
        "downloaded package part %u of %u (%u bytes) to C:/Users/user/AppData/Local/Temp/upd%u.part",
        "verifying file bin/%u/libplayer.dll: sha1 %08x%08x%08x mismatch, retrying",
        "disk free space %u MiB on volume C:, needed %u MiB",
        "connection to 10.%u.%u.%u:443 timed out after %u ms",
        "replacing resources/skin/theme%u.qss (%u bytes), backup kept",
        "update state changed to %u, elapsed %u ms, retries %u",
    };
    std::uniform_int_distribution<unsigned> any(0, 99999);
    QByteArray text;
    text.reserve(int(bytes) + 512);
    unsigned ms = 0;
    char line[512];
    while (text.size() < bytes) {
        ms += any(random) % 1500;
        const unsigned seconds = ms / 1000;
        const int head = std::snprintf(line, sizeof line, "2026-09-%02u %02u:%02u:%02u.%03u [%s] [%5u] ",
                                       1 + seconds / 86400 % 28, seconds / 3600 % 24, seconds / 60 % 60,
                                       seconds % 60, ms % 1000, levels[any(random) % 6], 1000 + any(random) % 64);
        const int body = std::snprintf(line + head, sizeof line - size_t(head), events[any(random) % 7], any(random),
                                       any(random), any(random), any(random), any(random), any(random));
        text.append(line, head + body).append("\r\n");
    }
    return text;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Runs a program to its end; its wall time in ms, or -1 when it failed.
double timed(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return -1;
    return double(clock.nsecsElapsed()) / 1e6;
}

// The service's time stamp (seconds since it started) of the last line that ends with text.
double stampOf(const QByteArray &output, const QByteArray &text)
{
    double stamp = -1;
    for (const QByteArray &line : output.split('\n')) {
        if (line.endsWith(text))
            stamp = line.simplified().split(' ').first().toDouble();
    }
    return stamp;
}

struct ServiceRun
{
    double packMs = -1;   // "size=" to "success"
    double switchMs = -1; // switch written to "success" seen
    double addedMiB = 0;
};

ServiceRun runService(BenchService &service, const QString &switchPath, int round)
{
    ServiceRun run;
    service.waitUntilIdle();
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(service.processId()));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        std::fprintf(stderr, "cannot reset the peak resident set: the figure is the peak since start\n");
    clear.close();
    const long idleKiB = service.rssKiB();

    const QString outPath = service.path("work/zv_service.out");
    const int successesBefore = [&] {
        QFile out(outPath);
        return out.open(QIODevice::ReadOnly) ? out.readAll().count("] success") : 0;
    }();
    QElapsedTimer clock;
    clock.start();
    // The round number keeps temp.ini, and so the archive's name, new each round.
    writeFile(switchPath, QStringLiteral("[updateLog]\r\nonoff=1\r\nsleeptime=1\r\nround=%1\r\n").arg(round).toUtf8());
    QByteArray output;
    while (clock.elapsed() < 300000) {
        QFile out(outPath);
        if (out.open(QIODevice::ReadOnly))
            output = out.readAll();
        if (output.count("] success") > successesBefore || output.count("] fail") > 0)
            break;
        QThread::msleep(5);
    }
    if (output.count("] success") <= successesBefore)
        return run;
    run.switchMs = double(clock.nsecsElapsed()) / 1e6;
    run.packMs = (stampOf(output, "] success") - stampOf(output, "] size= 4")) * 1000.0;
    run.addedMiB = double(service.peakRssKiB() - idleKiB) / 1024.0;
    return run;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto option = [&](const char *name, const QString &fallback) {
        const int at = args.indexOf(QLatin1String(name));
        return at > 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
    };
    const int sizeMiB = std::max(3, option("--size-mib", QStringLiteral("240")).toInt());
    const int rounds = std::max(1, option("--rounds", QStringLiteral("5")).toInt());
    const QString executable = option("--service", QStringLiteral(ZV_SERVICE_EXE));

    QTemporaryDir scratch;
    const QString ftpRoot = scratch.filePath(QStringLiteral("ftp"));
    const QDate today = QDate::currentDate();
    QString remoteFolder;
    for (const QDate &day : {today, today.addDays(1)}) {
        remoteFolder = QStringLiteral("PCClientUpdate/%1/%2").arg(day.year()).arg(day.month());
        QDir().mkpath(ftpRoot + QLatin1Char('/') + remoteFolder);
    }
    QProcess ftp;
    ftp.start(QStringLiteral(ZV_PYTHON3), {QStringLiteral(ZV_FTP_SERVER_SCRIPT), QStringLiteral("--root"), ftpRoot,
                                           QStringLiteral("--user"), User, QStringLiteral("--password"), Password,
                                           QStringLiteral("--port"), QString::number(Port)});
    if (!ftp.waitForReadyRead(10000) || !ftp.readAllStandardOutput().contains("listening")) {
        std::fprintf(stderr, "the FTP server does not listen on 127.0.0.1:%d (port busy?)\n", Port);
        return 1;
    }

    BenchService service(executable);
    const QString deployPath = scratch.filePath(QStringLiteral("deploy.ini"));
    writeFile(deployPath, "[Upload]\nhost=127.0.0.1\nuser=" + User.toUtf8() + "\npassword=" + Password.toUtf8() + "\n");
    service.setEnvironment(QStringLiteral("ZV_DEPLOY_INI"), deployPath);
    // Stamps the service's debug lines with seconds since it started.
    service.setEnvironment(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{time process} [%{type}] %{message}"));

    const QString logDir = service.path("tmp/ZolvaUpdateLog");
    QDir().mkpath(logDir);
    QDir().mkpath(service.path("work"));
    QFile::setPermissions(logDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    std::mt19937 random(20260901);
    const qint64 total = qint64(sizeMiB) << 20;
    const struct
    {
        const char *name;
        qint64 bytes;
    } logs[] = {{"update_error.log", total / 5}, {"update_info.log", total / 2}, {"update_warning.log", total * 3 / 10}};
    QStringList members;
    const QString switchPath = service.path("work/temp.ini");
    members << switchPath;
    for (const auto &log : logs) {
        const QString path = logDir + QLatin1Char('/') + QLatin1String(log.name);
        if (!writeFile(path, logText(log.bytes, random))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        members << path;
    }
    writeFile(switchPath, "[updateLog]\r\nonoff=0\r\nsleeptime=1\r\n");
    if (!service.start()) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    const QString baselineZip = scratch.filePath(QStringLiteral("logs.zip"));
    const QString baselineUrl = QStringLiteral("ftp://%1:%2@127.0.0.1:%3/%4/baseline.zip")
                                    .arg(User, Password).arg(Port).arg(remoteFolder);
    std::printf("%s\n%d MiB of logs in 3 files, %d rounds (and one warm-up), log %s\n", qPrintable(executable),
                sizeMiB, rounds, qPrintable(service.path("work/zv_service.out")));
    std::printf("%-6s %12s %14s %12s %16s %8s\n", "round", "service ms", "(from switch)", "baseline ms",
                "service +MiB", "ratio");

    std::vector<double> ratios, added;
    for (int round = 0; round <= rounds; ++round) {
        ServiceRun run;
        double baselineMs = -1;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (round % 2 == 0)) {
                run = runService(service, switchPath, round);
            } else {
                QFile::remove(baselineZip);
                const double zipMs = timed(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), QStringLiteral("-j"), baselineZip} + members);
                const double curlMs = timed(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-T"), baselineZip, baselineUrl});
                baselineMs = zipMs < 0 || curlMs < 0 ? -1 : zipMs + curlMs;
            }
        }
        for (const QFileInfo &stored : QDir(ftpRoot + QLatin1Char('/') + remoteFolder).entryInfoList(QDir::Files))
            QFile::remove(stored.filePath());
        if (run.packMs < 0 || baselineMs < 0) {
            std::fprintf(stderr, "round %d failed (service %.0f ms, baseline %.0f ms); see the log\n", round,
                         run.packMs, baselineMs);
            return 1;
        }
        if (round == 0) {
            // Warm-up: caches, the server's first connection.
            std::printf("archive of about %.1f MiB (zip's)\n", double(QFileInfo(baselineZip).size()) / 1048576.0);
            continue;
        }
        ratios.push_back(run.packMs / baselineMs);
        added.push_back(run.addedMiB);
        std::printf("%-6d %12.0f %14.0f %12.0f %16.1f %8.3f\n", round, run.packMs, run.switchMs, baselineMs,
                    run.addedMiB, ratios.back());
        std::fflush(stdout);
    }
    printRatios("pack and upload, service / zip -q + curl -T", ratios);
    std::printf("service's added peak memory: median %.1f MiB, max %.1f MiB\n", medianOf(added),
                *std::max_element(added.begin(), added.end()));

    service.stop();
    ftp.closeWriteChannel();
    ftp.waitForFinished(5000);
    return 0;
}
