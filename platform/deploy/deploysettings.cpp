#include "deploysettings.h"

#include <QFileInfo>
#include <QSettings>

namespace zvdeploy {

QString settingsPath()
{
    const QString fromEnv = qEnvironmentVariable("ZV_DEPLOY_INI");
    if (!fromEnv.isEmpty())
        return fromEnv;
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return QFileInfo(exe).absolutePath() + QStringLiteral("/deploy.ini");
}

QString value(const QString &group, const QString &key, const QString &defaultValue)
{
    const QSettings settings(settingsPath(), QSettings::IniFormat);
    const QVariant v = settings.value(group + QLatin1Char('/') + key, defaultValue);
    // An unquoted value with commas reads as a list; the deployment meant the text as written.
    if (v.type() == QVariant::StringList)
        return v.toStringList().join(QLatin1Char(','));
    return v.toString();
}

} // namespace zvdeploy
