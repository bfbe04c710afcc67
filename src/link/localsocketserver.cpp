/*
 * Accepts local-socket connections itself. listen opens a listener under the temp dir and watches
 * its descriptor with a read notifier. Each activation drains up to AcceptBatch connections into a
 * queue of QLocalSockets and emits newConnection for each one. An accept that fails for any other
 * reason disables the notifier and starts a single-shot retry timer, which enables it again and
 * drains once more. m_failing and m_failureLogged last for one failing episode, so its start and
 * its recovery are logged together or not at all.
 */
#include "localsocketserver.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <easylogging++.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {
const int Backlog = 128;
// Accepted per wake-up, so a burst of connections does not hold up the event loop.
const int AcceptBatch = 32;
const int RetryMs = 200;
const qint64 FailureLogIntervalMs = 60000;

// Converts whatever strerror_r returns, which may point into buf or elsewhere.
QString errnoText(int error)
{
    char buf[256];
    return QString::fromLocal8Bit(strerror_r(error, buf, sizeof buf));
}
} // namespace

LocalSocketServer::LocalSocketServer(QObject *parent)
    : QObject(parent)
    , m_notifier(nullptr)
    , m_retry(new QTimer(this))
    , m_failing(false)
    , m_failureLogged(false)
{
    // Single-shot: every failed accept arms one retry, and acceptFailed restarts it for as long as
    // the failure lasts.
    m_retry->setSingleShot(true);
    m_retry->setInterval(RetryMs);
    connect(m_retry, SIGNAL(timeout()), this, SLOT(resumeAccepting()));
}

LocalSocketServer::~LocalSocketServer()
{
    close();
}

bool LocalSocketServer::listen(const QString &name)
{
    // A second listen is refused rather than replacing the open listener and its notifier.
    if (isListening()) {
        m_errorString = QStringLiteral("already listening");
        return false;
    }
    const QString path = QDir::tempPath() + QLatin1Char('/') + name;
    int error = 0;
    m_listener = zvsys::listenLocalSocket(QFile::encodeName(path).toStdString(), Backlog, error);
    if (m_listener.fd < 0) {
        m_errorString = QStringLiteral("%1: %2").arg(path, errnoText(error));
        return false;
    }
    // Cleared so that text from an earlier failure does not outlive a successful listen.
    m_errorString.clear();
    m_notifier = new QSocketNotifier(m_listener.fd, QSocketNotifier::Read, this);
    connect(m_notifier, SIGNAL(activated(int)), this, SLOT(acceptConnections()));
    return true;
}

void LocalSocketServer::close()
{
    m_retry->stop();
    // The notifier goes before the listener is closed, and the null pointer also stops
    // acceptConnections and resumeAccepting.
    delete m_notifier;
    m_notifier = nullptr;
    zvsys::closeLocalSocket(m_listener);
    // Sockets that nextPendingConnection never handed out are still owned here.
    qDeleteAll(m_pending);
    m_pending.clear();
}

bool LocalSocketServer::isListening() const
{
    return m_listener.fd >= 0;
}

QString LocalSocketServer::fullServerName() const
{
    return QFile::decodeName(QByteArray::fromStdString(m_listener.path));
}

QString LocalSocketServer::errorString() const
{
    return m_errorString;
}

QLocalSocket *LocalSocketServer::nextPendingConnection()
{
    return m_pending.isEmpty() ? nullptr : m_pending.dequeue();
}

bool LocalSocketServer::hasPendingConnections() const
{
    return !m_pending.isEmpty();
}

void LocalSocketServer::acceptConnections()
{
    // m_notifier is checked on every pass because a receiver of newConnection may call close,
    // which nulls it. With 40 clients queued, 32 are taken now and the other 8 on the next
    // activation.
    for (int i = 0; i < AcceptBatch && m_notifier; ++i) {
        int error = 0;
        const int fd = zvsys::acceptLocalSocket(m_listener, error);
        if (fd < 0) {
            // The queue is drained, so the batch ends early.
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            if (error == ECONNABORTED || error == EPROTO)
                continue; // the client left while queued
            acceptFailed(error);
            return;
        }
        // The first good accept after a failure ends the episode.
        if (m_failing) {
            m_failing = false;
            if (m_failureLogged)
                LOG(INFO) << "local socket accepting connections again";
        }
        auto *socket = new QLocalSocket(this);
        // The socket did not take the descriptor, so it is closed here.
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            delete socket;
            continue;
        }
        m_pending.enqueue(socket);
        // The receiver may close the server; stop then.
        emit newConnection();
    }
}

void LocalSocketServer::acceptFailed(int error)
{
    m_errorString = errnoText(error);
    // Out of descriptors (or another lasting failure): leave the connections queued and look
    // again shortly; the queue refuses newcomers once it is full.
    m_notifier->setEnabled(false);
    m_retry->start();
    if (m_failing)
        return;
    // Once per episode, and at most once a minute when the limit is reached again and again.
    m_failing = true;
    // Example: if the limit is hit at 0 s and again at 30 s, the second episode is not logged
    // because under 60000 ms have passed. Its recovery message is suppressed as well.
    m_failureLogged = !m_sinceFailureLog.isValid() || m_sinceFailureLog.hasExpired(FailureLogIntervalMs);
    if (m_failureLogged) {
        m_sinceFailureLog.start();
        LOG(ERROR) << "local socket cannot accept a connection: " << m_errorString
                   << "; new connections wait until it can";
    }
}

void LocalSocketServer::resumeAccepting()
{
    // Without a notifier the server was closed or never listened, so there is nothing to resume.
    if (!m_notifier)
        return;
    m_notifier->setEnabled(true);
    acceptConnections();
}
