#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QIODevice>
#include <QList>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/resource.h>

// A program as a user runs it, in a world of its own: fresh TMPDIR (where the local socket
// "zv_service" lives), HOME and XDG folders, and a working directory whose logging_p2p.conf sends
// the log to a file; what it writes to its standard streams goes to a file beside it. By default
// the program is the built zv_service; a benchmark's baseline runs in the same kind of world.
class BenchService
{
public:
    explicit BenchService(const QString &executable = QStringLiteral(ZV_SERVICE_EXE),
                          const QStringList &arguments = QStringList())
        : m_executable(executable)
        , m_arguments(arguments)
    {
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_environment.remove(QStringLiteral("DISPLAY"));
        m_environment.remove(QStringLiteral("ZV_DEPLOY_INI"));
    }

    BenchService(const BenchService &) = delete;
    BenchService &operator=(const BenchService &) = delete;

    ~BenchService() { stop(); }

    // Before start: a variable of the program's environment (an empty value removes it).
    void setEnvironment(const QString &name, const QString &value)
    {
        if (value.isEmpty())
            m_environment.remove(name);
        else
            m_environment.insert(name, value);
    }

    // Before start: the program runs on this X display instead of the offscreen platform.
    void useDisplay(const QByteArray &display)
    {
        m_environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    }

    // Starts the program and waits until its local socket accepts.
    bool start()
    {
        if (!m_root.isValid())
            return false;
        for (const char *dir : {"tmp", "home", "config", "data", "cache", "runtime", "work"})
            QDir(m_root.path()).mkpath(QString::fromLatin1(dir));
        QFile::setPermissions(path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile conf(path("work/logging_p2p.conf"));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        conf.write("* GLOBAL:\n"
                   "    FORMAT = \"%datetime %level [%logger] %msg\"\n"
                   "    FILENAME = \"" + logPath().toUtf8() + "\"\n"
                   "    TO_FILE = true\n"
                   "    TO_STANDARD_OUTPUT = false\n");
        conf.close();

        QProcessEnvironment env = m_environment;
        env.insert(QStringLiteral("TMPDIR"), path("tmp"));
        env.insert(QStringLiteral("HOME"), path("home"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("runtime"));
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(path("work"));
        m_process.setStandardOutputFile(path("work/zv_service.out"));
        m_process.setStandardErrorFile(path("work/zv_service.out"), QIODevice::Append);

        QElapsedTimer clock;
        clock.start();
        m_process.start(m_executable, m_arguments);
        if (!m_process.waitForStarted(10000))
            return false;
        while (clock.elapsed() < 30000 && m_process.state() == QProcess::Running) {
            QLocalSocket probe;
            probe.connectToServer(socketName());
            if (probe.waitForConnected(100)) {
                m_startupMs = double(clock.nsecsElapsed()) / 1e6;
                return true;
            }
            QThread::usleep(500);
        }
        return false;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(10000);
    }

    // A file or folder in the program's world, e.g. "work/zv_service.log".
    QString path(const char *relative) const { return m_root.path() + QLatin1Char('/') + QLatin1String(relative); }

    QString socketName() const { return path("tmp/zv_service"); }
    QString logPath() const { return path("work/zv_service.log"); }
    qint64 processId() const { return m_process.processId(); }

    // Milliseconds from starting the process to its local socket accepting.
    double startupMs() const { return m_startupMs; }

    // Resident memory in KiB, now and at its peak, from /proc.
    long rssKiB() const { return statusField("VmRSS:"); }
    long peakRssKiB() const { return statusField("VmHWM:"); }

    // CPU time the program has used so far, in clock ticks, from /proc.
    long long cpuTicks() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(m_process.processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray text = stat.readAll();
        // Fields after the command's closing parenthesis: state is the 3rd field, utime the 14th.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;
    }

    // Waits until the program has used no CPU for a fifth of a second: whatever it had queued is done.
    void waitUntilIdle(int timeoutMs = 60000) const
    {
        QElapsedTimer elapsed;
        elapsed.start();
        long long before = cpuTicks();
        while (!elapsed.hasExpired(timeoutMs)) {
            QThread::msleep(200);
            const long long now = cpuTicks();
            if (now == before)
                return;
            before = now;
        }
    }

private:
    long statusField(const char *name) const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        const int length = int(qstrlen(name));
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith(name))
                return line.mid(length).trimmed().split(' ').first().toLong();
        }
        return -1;
    }

    QString m_executable;
    QStringList m_arguments;
    QProcessEnvironment m_environment;
    QTemporaryDir m_root;
    QProcess m_process;
    double m_startupMs = 0;
};

// A link frame as the desktop client writes it: length, type, fields in data-stream version 17.
template <typename... Fields>
QByteArray linkFrame(quint32 type, const Fields &...fields)
{
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out.setVersion(17);
    out << quint32(0) << type;
    ((out << fields), ...);
    out.device()->seek(0);
    out << quint32(frame.size() - 4);
    return frame;
}

// Payloads (type and fields) of the whole frames that have arrived on a client socket; what is
// left of a frame stays in pending for the next call.
inline QList<QByteArray> takeFramePayloads(QLocalSocket &socket, QByteArray &pending)
{
    pending += socket.readAll();
    QList<QByteArray> payloads;
    int at = 0;
    while (pending.size() - at >= 4) {
        const quint32 length = qFromBigEndian<quint32>(pending.constData() + at);
        if (quint32(pending.size() - at) - 4 < length)
            break;
        payloads.append(pending.mid(at + 4, int(length)));
        at += int(length) + 4;
    }
    pending.remove(0, at);
    return payloads;
}

inline int takeFrames(QLocalSocket &socket, QByteArray &pending)
{
    return takeFramePayloads(socket, pending).size();
}

// A 101 answer's fields.
struct StreamResult
{
    quint32 type = 0;
    qint32 code = 0;
    QString roomId;
    QString stream;
};

inline StreamResult parseStreamResult(const QByteArray &payload)
{
    StreamResult result;
    QDataStream in(payload);
    in.setVersion(17);
    in >> result.type >> result.code >> result.roomId >> result.stream;
    return result;
}

// Blocks until the next whole frame has arrived on socket; its payload, or empty after timeoutMs.
inline QByteArray waitForFrame(QLocalSocket &socket, QByteArray &pending, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        pending += socket.readAll();
        if (pending.size() >= 4) {
            const quint32 length = qFromBigEndian<quint32>(pending.constData());
            if (quint32(pending.size()) - 4 >= length) {
                const QByteArray payload = pending.mid(4, int(length));
                pending.remove(0, int(length) + 4);
                return payload;
            }
        }
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            return QByteArray();
    }
}

template <typename Pred>
bool spinUntil(Pred pred, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer tick;
    tick.start(20);
    while (!pred()) {
        if (elapsed.hasExpired(timeoutMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

inline void raiseFileLimit()
{
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

inline double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0)
        return 0.0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double percentileOf(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return 0.0;
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size())));
    return values[index];
}

// The summary line every benchmark prints for a comparison: the median of the per-round ratios
// with their minimum and maximum.
inline void printRatios(const char *what, const std::vector<double> &ratios)
{
    if (ratios.empty()) {
        std::printf("%s: no rounds\n", what);
        return;
    }
    std::printf("%s: median %.3f, min %.3f, max %.3f (%zu rounds)\n", what, medianOf(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                ratios.size());
}
