#include "zvserver.h"

#include "localsocketserver.h"
#include "zvserverchannelproxy.h"

#include <system.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <easylogging++.h>

namespace {
const char ServerName[] = "zv_service";
// A listener on a local socket answers a connect at once; only a full queue makes one wait.
const int ProbeTimeoutMs = 500;
const int ReleaseMemoryDelayMs = 1000;
}

ZvServer::ZvServer(QObject *parent)
    : QObject(parent)
    , m_localServer(nullptr)
    , m_clientConnected(false)
    , m_releaseMemory(new QTimer(this))
{
    m_releaseMemory->setSingleShot(true);
    m_releaseMemory->setInterval(ReleaseMemoryDelayMs);
    connect(m_releaseMemory, SIGNAL(timeout()), this, SLOT(releaseFreeMemory()));
    // Owner-only: the link carries the user's token and opens streams.
    m_localServer = new LocalSocketServer(this);
    connect(m_localServer, SIGNAL(newConnection()), this, SLOT(onNewConnection()));
    connect(this, SIGNAL(onlineTipsInfo(const QString &, const QString &, const QString &)),
            this, SLOT(onlineTipsInfoSlot(const QString &, const QString &, const QString &)));
}

bool ZvServer::start()
{
    const QString name = QString::fromLatin1(ServerName);
    const QString path = QDir::tempPath() + QLatin1Char('/') + name;

    // In a temp dir shared with other users the name may be another user's: never connect to it
    // or remove it, and say whose it is.
    const zvsys::PathOwner owner = zvsys::pathOwner(QFile::encodeName(path).toStdString());
    if (owner.exists && !owner.ownUser) {
        LOG(ERROR) << "the local socket name " << path << " belongs to the user " << owner.userName
                   << " (uid " << owner.uid << "); the service runs without the client link"
                   << " (start it with TMPDIR set to a folder of its own)";
        return false;
    }

    // Listening never takes the name over, so our own name is probed first: a live listener keeps
    // it. A socket file that nothing accepts on was left by a dead instance (the single-instance
    // lock has proved that no other one runs) and is removed.
    if (owner.exists) {
        QLocalSocket probe;
        probe.connectToServer(name);
        if (probe.waitForConnected(ProbeTimeoutMs)) {
            probe.abort();
            LOG(ERROR) << "the local socket name " << path
                       << " is held by a running listener; the service runs without the client link";
            return false;
        }
        switch (probe.error()) {
        case QLocalSocket::ServerNotFoundError:
            break;
        case QLocalSocket::ConnectionRefusedError:
            LOG(INFO) << "removing the stale local socket name " << name;
            QLocalServer::removeServer(name);
            break;
        default:
            LOG(ERROR) << "the local socket name " << path << " cannot be probed ("
                       << probe.errorString() << "); the service runs without the client link";
            return false;
        }
    }
    if (!m_localServer->listen(name)) {
        LOG(ERROR) << "cannot listen on the local socket name " << name << ": "
                   << m_localServer->errorString() << "; the service runs without the client link";
        return false;
    }
    return true;
}

void ZvServer::onNewConnection()
{
    LOG(INFO) << "----ZvServer onNewConnection--------";
    QLocalSocket *socket = m_localServer->nextPendingConnection();
    if (!socket)
        return;
    m_clientConnected = true;

    auto *proxy = new ZvServerChannelProxy(this);
    // Before setSocket: on a disconnect the flag is cleared before the proxy closes.
    connect(socket, SIGNAL(disconnected()), this, SLOT(onSocketDisconnected()));
    connect(this, SIGNAL(onlineTipsInfo(const QString &, const QString &, const QString &)),
            proxy, SLOT(onlineTipsInfoSlot(const QString &, const QString &, const QString &)));
    connect(proxy, SIGNAL(showWindow(const QString &, const QString &, const QString &)),
            this, SIGNAL(showWindow(const QString &, const QString &, const QString &)));
    connect(this, SIGNAL(openClientRoom(const QString &)), proxy, SLOT(openClientRoom(const QString &)));
    proxy->setSocket(socket);
}

void ZvServer::onSocketDisconnected()
{
    LOG(INFO) << "-------ZvServer onSocketDisconnected-----------";
    m_clientConnected = false;
    m_releaseMemory->start();
}

void ZvServer::releaseFreeMemory()
{
    zvsys::releaseFreeMemory();
}

void ZvServer::onlineTipsInfoSlot(const QString &roomId, const QString &roomSrc, const QString &nickName)
{
    LOG(INFO) << "------ZvServer onlineTipsInfoSlot--------" << m_clientConnected << roomId << roomSrc << nickName;
    if (m_clientConnected)
        return;
    LOG(INFO) << "- not connected- ";
    emit showWindow(roomId, roomSrc, nickName);
}
