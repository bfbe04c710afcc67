#pragma once

#include <QProcess>
#include <QString>

// A real FTP server (Debian's pyftpdlib) on 127.0.0.1 at a fixed port, with one account and its
// own root folder. Tests that use it must not run at the same time as each other (the port is
// fixed): CTest's RESOURCE_LOCK "ftp3747" keeps them apart. The server is stopped when the object
// goes, and ends by itself if the test process dies.
class FtpTestServer
{
public:
    FtpTestServer(const QString &root, const QString &user, const QString &password, int port = 3747);
    ~FtpTestServer();

    // Starts the server and waits until it listens.
    bool start();
    void stop();
    bool isRunning() const { return m_process.state() == QProcess::Running; }

    void setPassword(const QString &password); // takes effect on the next start
    QString root() const { return m_root; }

private:
    QString m_root;
    QString m_user;
    QString m_password;
    int m_port;
    QProcess m_process;
};
