#pragma once

#include "benchtools.h"
#include "linkframes.h"
#include "serviceprocess.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QLocalSocket>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

// A program as a user runs it, in a world of its own (ServiceProcess::useOwnWorld): fresh TMPDIR
// (where the local socket "zv_service" lives), HOME and XDG folders, and a working directory whose
// logging_p2p.conf sends the log to a file; what it writes to its standard streams goes to a file
// beside it. By default the program is the built zv_service; a benchmark's baseline runs in the
// same kind of world.
class BenchService
{
public:
    explicit BenchService(const QString &executable = ServiceProcess::executable(),
                          const QStringList &arguments = QStringList());
    BenchService(const BenchService &) = delete;
    BenchService &operator=(const BenchService &) = delete;
    ~BenchService();

    // Before start: a variable of the program's environment (an empty value removes it).
    void setEnvironment(const QString &name, const QString &value);
    // Before start: the program runs on this X display instead of the offscreen platform.
    void useDisplay(const QByteArray &display);

    // Starts the program and waits until its local socket accepts.
    bool start();
    void stop();

    // A file or folder in the program's world, e.g. "work/zv_service.log".
    QString path(const char *relative) const { return m_process.path(QLatin1String(relative)); }

    QString socketName() const { return m_process.socketName(); }
    QString logPath() const { return path("work/zv_service.log"); }
    qint64 processId() const { return m_process.processId(); }

    // Milliseconds from starting the process to its local socket accepting.
    double startupMs() const { return m_startupMs; }

    // Resident memory in KiB, now and at its peak, from /proc.
    long rssKiB() const { return statusField("VmRSS:"); }
    long peakRssKiB() const { return statusField("VmHWM:"); }

    // CPU time the program has used so far, in clock ticks, from /proc.
    long long cpuTicks() const;

    // Waits until the program has used no CPU for a fifth of a second: whatever it had queued is done.
    void waitUntilIdle(int timeoutMs = 60000) const;

private:
    long statusField(const char *name) const;

    QStringList m_arguments;
    ServiceProcess m_process;
    bool m_worldMade = false;
    double m_startupMs = 0;
};
