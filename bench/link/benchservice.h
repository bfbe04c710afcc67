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
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/resource.h>

// The built zv_service as a user runs it, in a world of its own: fresh TMPDIR (where its socket
// lives), HOME and XDG folders, and a working directory whose logging_p2p.conf sends the log to a
// file; what it writes to its standard streams goes to a file beside it.
class BenchService
{
public:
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
                   "    FILENAME = \"" + path("work/zv_service.log").toUtf8() + "\"\n"
                   "    TO_FILE = true\n"
                   "    TO_STANDARD_OUTPUT = false\n");
        conf.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), path("tmp"));
        env.insert(QStringLiteral("HOME"), path("home"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("runtime"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("ZV_DEPLOY_INI"));
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(path("work"));
        m_process.setStandardOutputFile(path("work/zv_service.out"));
        m_process.setStandardErrorFile(path("work/zv_service.out"));
        m_process.start(QStringLiteral(ZV_SERVICE_EXE), QStringList());
        if (!m_process.waitForStarted(10000))
            return false;
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            QLocalSocket probe;
            probe.connectToServer(socketName());
            if (probe.waitForConnected(1000))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    ~BenchService()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000))
                m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    QString socketName() const { return path("tmp/zv_service"); }
    QString logPath() const { return path("work/zv_service.log"); }

    // Resident memory in KiB, from /proc.
    long rssKiB() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').first().toLong();
        }
        return -1;
    }

    // CPU time the service has used so far, in clock ticks, from /proc.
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

    // Waits until the service has used no CPU for a fifth of a second: whatever it had queued is done.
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
    QString path(const char *relative) const { return m_root.path() + QLatin1Char('/') + QLatin1String(relative); }

    QTemporaryDir m_root;
    QProcess m_process;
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

// Whole frames that have arrived on a client socket (appended to pending as they come).
inline int takeFrames(QLocalSocket &socket, QByteArray &pending)
{
    pending += socket.readAll();
    int frames = 0;
    while (pending.size() >= 4) {
        const quint32 length = qFromBigEndian<quint32>(pending.constData());
        if (quint32(pending.size()) - 4 < length)
            break;
        pending.remove(0, int(length) + 4);
        ++frames;
    }
    return frames;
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
    return values.empty() ? 0.0 : values[values.size() / 2];
}
