/*
 * Reads the video controllers once in the constructor and keeps the name and driver version of
 * each one with a bound driver; the getters index that list.
 */
#include "graphicscardinfo.h"

#include <videocontrollers.h>

GraphicsCardInfo::GraphicsCardInfo(QObject *parent)
    : QObject(parent)
{
    queryVideoControllers();
}

GraphicsCardInfo::~GraphicsCardInfo() = default;

int GraphicsCardInfo::count() const
{
    return m_cards.size();
}

QString GraphicsCardInfo::name(int i) const
{
    // An index outside 0 to count() - 1, such as name(-1) or name(count()), gives an empty string
    // rather than failing.
    if (i < 0 || i >= m_cards.size())
        return QString();
    return m_cards.at(i).first;
}

QString GraphicsCardInfo::driverVersion(int i) const
{
    if (i < 0 || i >= m_cards.size())
        return QString();
    return m_cards.at(i).second;
}

void GraphicsCardInfo::queryVideoControllers()
{
    const QList<zvgpu::VideoController> controllers =
        zvgpu::videoControllers(zvgpu::defaultSysfsRoot(), zvgpu::defaultIdFile());
    for (const zvgpu::VideoController &controller : controllers) {
        // No driver bound means no driver version: such a controller is not listed.
        if (!controller.hasDriver)
            continue;
        m_cards.append(qMakePair(controller.name, controller.driverVersion));
    }
}
