#include "deploysettings.h"

#include <system.h>

#include <QFile>
#include <QFileInfo>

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
    // The bytes come from the descriptor that was checked: opened again by name, the path might
    // hold a FIFO by then.
    const zvsys::SettingsFile file = zvsys::readSettingsFile(QFile::encodeName(settingsPath()).toStdString());
    if (file.refused() && !file.repeated)
        qWarning("%s: the deployment settings read as missing", file.error.c_str());
    if (file.state != zvsys::SettingsFileState::Regular)
        return defaultValue;
    const zvsys::IniSettings settings(QByteArray::fromStdString(file.bytes));
    const QVariant v = settings.value(group + QLatin1Char('/') + key, defaultValue);
    // An unquoted value with commas reads as a list; the deployment meant the text as written.
    if (v.type() == QVariant::StringList)
        return v.toStringList().join(QLatin1Char(','));
    return v.toString();
}

} // namespace zvdeploy
