#include "zvserver.h"

#include "zvserverchannelproxy.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <easylogging++.h>

namespace {
const char ServerName[] = "zv_service";
}

ZvServer::ZvServer(QObject *parent)
    : QObject(parent)
    , m_localServer(nullptr)
    , m_clientConnected(false)
{
    m_localServer = new QLocalServer(this);
    // The link carries the user's token and opens streams: only this user may connect.
    m_localServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_localServer, SIGNAL(newConnection()), this, SLOT(onNewConnection()));
    connect(this, SIGNAL(onlineTipsInfo(const QString &, const QString &, const QString &)),
            this, SLOT(onlineTipsInfoSlot(const QString &, const QString &, const QString &)));
}

bool ZvServer::start()
{
    const QString name = QString::fromLatin1(ServerName);

    // Listening takes the name over from whatever holds it, so the name is probed first: a live
    // listener keeps it. A socket file that nothing accepts on was left by a dead instance (the
    // single-instance lock has proved that no other one runs) and is removed.
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(5000)) {
        probe.abort();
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
        return false;
    }
    return m_localServer->listen(name);
}

void ZvServer::onNewConnection()
{
    LOG(INFO) << "----ZvServer onNewConnection--------";
    QLocalSocket *socket = m_localServer->nextPendingConnection();
    if (!socket)
        return;
    m_clientConnected = true;

    auto *proxy = new ZvServerChannelProxy(this);
    // Before setSocket: on a disconnect the flag is cleared before the proxy destroys itself.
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
}

void ZvServer::onlineTipsInfoSlot(const QString &roomId, const QString &roomSrc, const QString &nickName)
{
    LOG(INFO) << "------ZvServer onlineTipsInfoSlot--------" << m_clientConnected << roomId << roomSrc << nickName;
    if (m_clientConnected)
        return;
    LOG(INFO) << "- not connected- ";
    emit showWindow(roomId, roomSrc, nickName);
}
