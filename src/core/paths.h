#pragma once

#include <QString>

// dir + "/" + fileName, without doubling a separator the directory already ends with ("/" or "\").
QString joinPath(const QString &dir, const QString &fileName);
