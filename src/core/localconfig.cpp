/*
 * Holds one process-wide ConfigFile behind a static LocalConfig, starting on the service's
 * config.ini. setPath swaps in a holder for another file, and every read and write method forwards
 * to whichever holder is current.
 */
#include "localconfig.h"

#include "configfile.h"
#include "paths.h"

#include <QCoreApplication>
#include <QStandardPaths>

LocalConfig *LocalConfig::instance()
{
    // The function-local static is built on the first call and destroyed at exit, and its
    // destructor deletes the current holder.
    static LocalConfig config;
    return &config;
}

LocalConfig::LocalConfig()
    : QObject(nullptr)
    , m_configFile(new ConfigFile(serviceConfigPath()))
{
}

LocalConfig::~LocalConfig()
{
    delete m_configFile;
}

void LocalConfig::setPath(const QString &path)
{
    LocalConfig *config = instance();
    ConfigFile *previous = config->m_configFile;
    // The new holder is made before the old one is deleted, so m_configFile never points at freed
    // memory; pointers taken from configFile() go stale here.
    config->m_configFile = new ConfigFile(path);
    delete previous;
}

QString LocalConfig::serviceConfigPath()
{
    // applicationDirPath is the folder of the executable, not the working directory.
    return joinPath(QCoreApplication::applicationDirPath(), QStringLiteral("config.ini"));
}

QString LocalConfig::clientConfigPath()
{
    return clientConfigPath(QStandardPaths::writableLocation(QStandardPaths::DataLocation));
}

QString LocalConfig::clientConfigPath(const QString &dataLocation)
{
    QString path = joinPath(dataLocation, QStringLiteral("config.ini"));
    // For example, ".../zv_service/config.ini" becomes ".../zv_PCClient/config.ini"; a path
    // without "zv_service" comes back unchanged.
    path.replace(QLatin1String("zv_service"), QLatin1String("zv_PCClient"), Qt::CaseSensitive);
    return path;
}

void LocalConfig::writeParam(const QString &group, const QString &key, const QVariant &value)
{
    m_configFile->writeParam(group, key, value);
}

QVariant LocalConfig::readParam(const QString &group, const QString &key) const
{
    return m_configFile->readParam(group, key);
}

QString LocalConfig::readParamAsString(const QString &group, const QString &key, const QString &defaultValue) const
{
    return m_configFile->readParamAsString(group, key, defaultValue);
}

bool LocalConfig::readParamAsBool(const QString &group, const QString &key, bool defaultValue) const
{
    return m_configFile->readParamAsBool(group, key, defaultValue);
}

float LocalConfig::readParamAsFloat(const QString &group, const QString &key, float defaultValue) const
{
    return m_configFile->readParamAsFloat(group, key, defaultValue);
}

int LocalConfig::readParamAsInt(const QString &group, const QString &key, int defaultValue) const
{
    return m_configFile->readParamAsInt(group, key, defaultValue);
}

bool LocalConfig::hasParam(const QString &group, const QString &key) const
{
    return m_configFile->hasParam(group, key);
}

void LocalConfig::sync()
{
    m_configFile->sync();
}

ConfigFile *LocalConfig::configFile() const
{
    return m_configFile;
}
