/*
 * Runs a program in its own world through ServiceProcess, times how long it takes to listen, and
 * samples its CPU time and memory from /proc under its pid. Environment and display settings must
 * be made before start. start refuses to run when the world could not be made.
 */
#include "benchservice.h"

#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QThread>

BenchService::BenchService(const QString &executable, const QStringList &arguments)
    : m_arguments(arguments)
{
    // Whether the world was made is kept so that start can refuse to run instead of running the
    // program in the shared environment.
    m_worldMade = m_process.useOwnWorld(true);
    m_process.setExecutable(executable);
    m_process.setOutputFile(path("work/zv_service.out"));
}

BenchService::~BenchService()
{
    stop();
}

void BenchService::setEnvironment(const QString &name, const QString &value)
{
    if (value.isEmpty())
        m_process.unsetEnvironmentValue(name);
    else
        m_process.setEnvironmentValue(name, value);
}

void BenchService::useDisplay(const QByteArray &display)
{
    m_process.setEnvironmentValue(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    m_process.setEnvironmentValue(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
}

bool BenchService::start()
{
    if (!m_worldMade)
        return false;
    QElapsedTimer clock;
    clock.start();
    // The clock runs from before the launch until the socket accepts, with up to 30 s for the
    // socket.
    if (!m_process.start(m_arguments) || !m_process.waitUntilListening(30000))
        return false;
    // nsecsElapsed is converted to fractional milliseconds, so 1500000 ns gives 1.5.
    m_startupMs = double(clock.nsecsElapsed()) / 1e6;
    return true;
}

void BenchService::stop()
{
    // The program gets 10 s to end by itself before it is killed.
    if (!m_process.stop(10000))
        m_process.kill();
}

long long BenchService::cpuTicks() const
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(processId()));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command's closing parenthesis: state is the 3rd field, utime the 14th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // The result is utime plus stime, at indexes 11 and 12. It is -1 when the line is too short.
    return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;
}

void BenchService::waitUntilIdle(int timeoutMs) const
{
    QElapsedTimer elapsed;
    elapsed.start();
    long long before = cpuTicks();
    while (!elapsed.hasExpired(timeoutMs)) {
        QThread::msleep(200);
        const long long now = cpuTicks();
        // Two equal samples 200 ms apart end the wait. If the process is gone, both samples are -1
        // and the wait ends at once. A timeout returns without any sign.
        if (now == before)
            return;
        before = now;
    }
}

long BenchService::statusField(const char *name) const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(processId()));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const int length = int(qstrlen(name));
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(length).trimmed().split(' ').first().toLong();
    }
    return -1;
}
