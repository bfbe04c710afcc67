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

    void setWorkingDirectory(const QString &dir);
    QString workingDirectory() const;
    void setDeployIni(const QString &contents);
    void setEnvironmentValue(const QString &name, const QString &value);

    bool start(const QStringList &arguments = {});
    // True once the process holds the single-instance lock (read from /proc/locks, without
    // touching the lock itself).
    bool waitUntilRunning(int timeoutMs = 10000);
    bool stop(int timeoutMs = 10000); // SIGTERM, then wait
    void kill();                      // SIGKILL, then wait

    QProcess &process() { return m_process; }
    QByteArray output(); // everything the process wrote so far, both streams

private:
    QTemporaryDir m_dir;
    QString m_executable;
    QString m_workingDirectory;
    QProcessEnvironment m_environment;
    QProcess m_process;
    QByteArray m_output;
};

// Whether process pid holds the flock on the file at path.
bool holdsFileLock(qint64 pid, const QString &path);
