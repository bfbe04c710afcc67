/*
 * Each query gives a fixed answer: version 0, an empty map, false.
 */
#include "system.h"

namespace zvsys {

int windowsVersion()
{
    return 0;
}

QMap<QString, QString> registryValues(const QString &key)
{
    Q_UNUSED(key)
    return {};
}

bool isWow64Process()
{
    return false;
}

} // namespace zvsys
