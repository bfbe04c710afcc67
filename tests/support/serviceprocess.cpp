/*
 * Runs the service executable as a child process with an environment and working directory set up
 * for it, inside the object's own directory. The setters change the executable, environment,
 * deploy.ini and output file, and take effect at the next start(). useOwnWorld runs a shell script
 * whose NAME=value output edits the environment and moves the socket and work folder into the
 * directory. After start(), waitUntilRunning polls /proc/locks for the child holding its
 * named-mutex file, and waitUntilListening polls connections to the local socket. The destructor
 * kills a process still running.
 */
#include "serviceprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTest>
#include <QThread>

#include <system.h>

#include <sys/stat.h>
#include <unistd.h>

ServiceProcess::ServiceProcess()
    : m_executable(executable())
    , m_environment(QProcessEnvironment::systemEnvironment())
{
    // The work folder is made at once, so start() always has an existing working directory.
    m_workingDirectory = m_dir.filePath(QStringLiteral("work"));
    QDir().mkpath(m_workingDirectory);
    // Merged, so output() returns standard output and standard error interleaved.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

ServiceProcess::~ServiceProcess()
{
    kill();
}

QString ServiceProcess::executable()
{
    return QStringLiteral(ZV_SERVICE_EXE);
}

void ServiceProcess::setExecutable(const QString &path)
{
    m_executable = path;
}

bool ServiceProcess::useCopyIn(const QString &folder)
{
    const QString copy = path(folder + QStringLiteral("/zv_service"));
    if (!QDir().mkpath(path(folder)))
        return false;
    // A hard link is tried first; copying is the fallback, for example across file systems. If the
    // target already exists, both fail.
    if (::link(QFile::encodeName(executable()).constData(), QFile::encodeName(copy).constData()) != 0
        && !QFile::copy(executable(), copy))
        return false;
    setExecutable(copy);
    return true;
}

bool ServiceProcess::useOwnWorld(bool logToFile)
{
    QStringList arguments{QStringLiteral(ZV_WORLD_SCRIPT), m_dir.path()};
    if (logToFile)
        arguments << QStringLiteral("--log-file");
    QProcess world;
    world.start(QStringLiteral("bash"), arguments);
    if (!world.waitForFinished(10000) || world.exitStatus() != QProcess::NormalExit || world.exitCode() != 0)
        return false;
    for (const QByteArray &line : world.readAllStandardOutput().split('\n')) {
        const int at = line.indexOf('=');
        // Lines without '=' or starting with it are skipped; an empty value removes the variable,
        // so "HOME=" unsets HOME.
        if (at <= 0)
            continue;
        const QString name = QString::fromUtf8(line.left(at));
        const QString value = QString::fromUtf8(line.mid(at + 1));
        if (value.isEmpty())
            m_environment.remove(name);
        else
            m_environment.insert(name, value);
    }
    m_workingDirectory = path(QStringLiteral("work"));
    m_ownWorld = true;
    return true;
}

QString ServiceProcess::path(const QString &relative) const
{
    return m_dir.filePath(relative);
}

QString ServiceProcess::socketName() const
{
    // With its own world, the socket lives under tmp/ in the object's directory instead of the
    // fixed name.
    return m_ownWorld ? path(QStringLiteral("tmp/zv_service")) : QStringLiteral("zv_service");
}

void ServiceProcess::setWorkingDirectory(const QString &dir)
{
    m_workingDirectory = dir;
}

QString ServiceProcess::workingDirectory() const
{
    return m_workingDirectory;
}

void ServiceProcess::setDeployIni(const QString &contents)
{
    const QString path = m_dir.filePath(QStringLiteral("deploy.ini"));
    QFile file(path);
    // The variable is set even when the file could not be written.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(contents.toUtf8());
    m_environment.insert(QStringLiteral("ZV_DEPLOY_INI"), path);
}

void ServiceProcess::setEnvironmentValue(const QString &name, const QString &value)
{
    m_environment.insert(name, value);
}

void ServiceProcess::unsetEnvironmentValue(const QString &name)
{
    m_environment.remove(name);
}

void ServiceProcess::setOutputFile(const QString &path)
{
    // From then on the merged output goes to the file, so output() gets nothing from the process.
    m_process.setStandardOutputFile(path);
}

bool ServiceProcess::start(const QStringList &arguments)
{
    // Drops the text of an earlier run.
    m_output.clear();
    m_process.setWorkingDirectory(m_workingDirectory);
    m_process.setProcessEnvironment(m_environment);
    m_process.start(m_executable, arguments);
    return m_process.waitForStarted(10000);
}

bool ServiceProcess::waitUntilRunning(int timeoutMs)
{
    // The service counts as running once its child holds the flock on this mutex file, not merely
    // once the process exists.
    const QString lockPath = QString::fromStdString(zvsys::namedMutexPath("ZolvaServiceMutex"));
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (m_process.state() != QProcess::Running)
            return false;
        if (holdsFileLock(m_process.processId(), lockPath))
            return true;
        // qWait keeps the event loop turning between polls.
        QTest::qWait(20);
    }
    return false;
}

bool ServiceProcess::waitUntilListening(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // A process that has exited ends the wait with false at once.
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        if (serviceListens(socketName(), 100))
            return true;
        QThread::usleep(500);
    }
    return false;
}

bool ServiceProcess::stop(int timeoutMs)
{
    if (m_process.state() == QProcess::NotRunning)
        return true;
    // Terminate asks the process to end; a false return leaves it running, for kill() or the
    // destructor.
    m_process.terminate();
    return m_process.waitForFinished(timeoutMs);
}

void ServiceProcess::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(10000);
}

QByteArray ServiceProcess::output()
{
    // Output builds up across calls until the next start().
    m_output += m_process.readAll();
    return m_output;
}

bool holdsFileLock(qint64 pid, const QString &path)
{
    struct stat st;
    // No lock file means no lock can be held on it.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    // Lines read "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF".
    const QByteArray inode = ":" + QByteArray::number(qulonglong(st.st_ino));
    // The spaces around the pid keep 12 from matching inside 123.
    const QByteArray owner = " " + QByteArray::number(pid) + " ";
    for (const QByteArray &line : locks.readAll().split('\n')) {
        if (!line.contains("FLOCK") || !line.contains(owner))
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        for (const QByteArray &field : fields) {
            // Only the device field has exactly two colons and ends in ":inode"; the inode alone
            // is compared, not the device.
            if (field.endsWith(inode) && field.count(':') == 2)
                return true;
        }
    }
    return false;
}

bool serviceListens(const QString &name, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(name);
    // True once something accepts on that name; the connection closes when the socket goes out of
    // scope.
    return socket.waitForConnected(timeoutMs);
}
