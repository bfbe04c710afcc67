#include "zvserverprocesshost.h"

ZvServerProcessHost::ZvServerProcessHost(QObject *parent)
    : QObject(parent)
{
}

ZvServerProcessHost::~ZvServerProcessHost() = default;
