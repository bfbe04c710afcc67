#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The built zv_service as a child process: its own working directory (a fresh folder unless the
// test names one), the test's environment plus what the test adds, and a deploy.ini written from
// the text the test gives. The process is killed when the object goes.
class ServiceProcess
{
public:
    ServiceProcess();
    ~ServiceProcess();

    static QString executable();
    // Another copy of the service to start, for a test that needs other files beside it.
    void setExecutable(const QString &path);
    // Such a copy at path(folder)/zv_service (a hard link where it can be), made the one to start.
    bool useCopyIn(const QString &folder);

    // Instead of the test's world, one of the process's own under its folder, made by
    // support/world.sh as tests/run-isolated.sh makes each test's: TMPDIR (so its socket is
    // socketName()), HOME, XDG folders, working directory "work"; with logToFile, a
    // logging_p2p.conf there sends the log to "work/zv_service.log". Call before the settings below.
    bool useOwnWorld(bool logToFile);
    // A file or folder in the process's folder, e.g. "work/zv_service.log".
    QString path(const QString &relative) const;
    // "zv_service", or the path of the socket in the process's own world.
    QString socketName() const;

    void setWorkingDirectory(const QString &dir);
    QString workingDirectory() const;
    void setDeployIni(const QString &contents);
    void setEnvironmentValue(const QString &name, const QString &value);
    void unsetEnvironmentValue(const QString &name);
    // Both streams go to this file rather than to output().
    void setOutputFile(const QString &path);

    bool start(const QStringList &arguments = {});
    // True once the process holds the single-instance lock (read from /proc/locks, without
    // touching the lock itself).
    bool waitUntilRunning(int timeoutMs = 10000);
    // True once the process's local socket accepts; polls without running the event loop, so
    // that a benchmark can time the start-up closely.
    bool waitUntilListening(int timeoutMs = 30000);
    bool stop(int timeoutMs = 10000); // SIGTERM, then wait
    void kill();                      // SIGKILL, then wait

    QProcess &process() { return m_process; }
    qint64 processId() const { return m_process.processId(); }
    QByteArray output(); // everything the process wrote so far, both streams

private:
    QTemporaryDir m_dir;
    QString m_executable;
    QString m_workingDirectory;
    QProcessEnvironment m_environment;
    QProcess m_process;
    QByteArray m_output;
    bool m_ownWorld = false;
};

// Whether process pid holds the flock on the file at path.
bool holdsFileLock(qint64 pid, const QString &path);

// Whether a client can connect to the local socket now.
bool serviceListens(const QString &name = QStringLiteral("zv_service"), int timeoutMs = 1000);
