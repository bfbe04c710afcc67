/*
 * Owns the local server and relays signals across it: reminder news and room-open requests pass
 * from the host to the server, and show requests from the server come out through the host.
 */
#include "zvserverprocesshost.h"

#include "xp2pstreamrequest.h"
#include "zvserver.h"

ZvServerProcessHost::ZvServerProcessHost(QObject *parent)
    : QObject(parent)
    , m_server(new ZvServer(this))
{
    connect(this, SIGNAL(onlineTipsInfo(const QString &, const QString &, const QString &)),
            m_server, SIGNAL(onlineTipsInfo(const QString &, const QString &, const QString &)));
    connect(m_server, SIGNAL(showWindow(const QString &, const QString &, const QString &)),
            this, SIGNAL(showWindow(const QString &, const QString &, const QString &)));
    connect(this, SIGNAL(openClientRoom(const QString &)), m_server, SIGNAL(openClientRoom(const QString &)));
    // Set up once per host, after the wiring; the destructor closes it only after the server is
    // gone.
    Xp2pStreamRequest::xp2pSdkInit();
}

ZvServerProcessHost::~ZvServerProcessHost()
{
    delete m_server;
    m_server = nullptr;
    Xp2pStreamRequest::xp2pSdkClose();
}

bool ZvServerProcessHost::start()
{
    return m_server->start();
}
