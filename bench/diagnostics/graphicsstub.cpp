// The baseline service's steps 3 and 4: the same classes, doing none of their work, so that the
// baseline is the service without the graphics inventory and the OpenGL probe.

#include "graphicscardinfo.h"
#include "openglchecker.h"

GraphicsCardInfo::GraphicsCardInfo(QObject *parent)
    : QObject(parent)
{
}

GraphicsCardInfo::~GraphicsCardInfo() = default;

int GraphicsCardInfo::count() const
{
    return 0;
}

QString GraphicsCardInfo::name(int) const
{
    return QString();
}

QString GraphicsCardInfo::driverVersion(int) const
{
    return QString();
}

OpenGLChecker::OpenGLChecker(QObject *parent)
    : QObject(parent)
{
}

OpenGLChecker::~OpenGLChecker() = default;

QString OpenGLChecker::renderer() const
{
    return QString();
}

QString OpenGLChecker::version() const
{
    return QString();
}
