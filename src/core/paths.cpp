/*
 * Joins a folder and a file name into one path string.
 */
#include "paths.h"

QString joinPath(const QString &dir, const QString &fileName)
{
    if (dir.endsWith(QLatin1Char('/')) || dir.endsWith(QLatin1Char('\\')))
        return dir + fileName;
    return dir + QLatin1Char('/') + fileName;
}
