/*
 * Runs a server script as a child process with this object's account, root folder and port, and
 * stops it with the object. start() first ends any earlier run, then waits in turn for the process
 * to start, for "listening" on its standard output, and for a TCP connection to the port to
 * succeed. A password given to setPassword is passed only on the next start().
 */
#include "ftptestserver.h"

#include <QDeadlineTimer>
#include <QTcpSocket>

FtpTestServer::FtpTestServer(const QString &root, const QString &user, const QString &password, int port)
    : m_root(root)
    , m_user(user)
    , m_password(password)
    , m_port(port)
{
    // Only standard error is forwarded to the test's own, so standard output stays readable for
    // the "listening" line.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

FtpTestServer::~FtpTestServer()
{
    stop();
}

bool FtpTestServer::start()
{
    stop();
    m_process.start(QStringLiteral(ZV_PYTHON3),
                    {QStringLiteral(ZV_FTP_SERVER_SCRIPT), QStringLiteral("--root"), m_root, QStringLiteral("--user"),
                     m_user, QStringLiteral("--password"), m_password, QStringLiteral("--port"),
                     QString::number(m_port)});
    if (!m_process.waitForStarted(10000))
        return false;
    QDeadlineTimer deadline(15000);
    QByteArray output;
    while (!output.contains("listening")) {
        // Checking the state as well as the deadline makes a server that exits early fail at once
        // rather than after the full 15 s.
        if (deadline.hasExpired() || m_process.state() != QProcess::Running)
            return false;
        m_process.waitForReadyRead(100);
        output += m_process.readAllStandardOutput();
    }
    // Listening is announced right before the accept loop; make sure a connection gets through.
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), quint16(m_port));
    return probe.waitForConnected(5000);
}

void FtpTestServer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Closing the server's standard input gives it the chance to end by itself; kill is the
    // fallback after 5 s.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void FtpTestServer::setPassword(const QString &password)
{
    m_password = password;
}
