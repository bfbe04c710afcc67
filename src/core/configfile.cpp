#include "configfile.h"

#include <QSettings>

namespace {
QString keyText(const QString &group, const QString &key)
{
    return group + QLatin1Char('/') + key;
}
} // namespace

ConfigFile::ConfigFile(const QString &path)
    : m_settings(new QSettings(path, QSettings::IniFormat))
{
}

ConfigFile::~ConfigFile()
{
    // Deleting the settings object writes out its pending changes.
    delete m_settings;
}

void ConfigFile::writeParam(const QString &group, const QString &key, const QVariant &value)
{
    m_settings->beginGroup(group);
    m_settings->setValue(key, value);
    m_settings->endGroup();
}

QVariant ConfigFile::readParam(const QString &group, const QString &key) const
{
    return m_settings->value(keyText(group, key), QVariant());
}

QString ConfigFile::readParamAsString(const QString &group, const QString &key, const QString &defaultValue) const
{
    return m_settings->value(keyText(group, key), QVariant(defaultValue)).toString();
}

bool ConfigFile::readParamAsBool(const QString &group, const QString &key, bool defaultValue) const
{
    return m_settings->value(keyText(group, key), QVariant(defaultValue)).toBool();
}

float ConfigFile::readParamAsFloat(const QString &group, const QString &key, float defaultValue) const
{
    return m_settings->value(keyText(group, key), QVariant(defaultValue)).toFloat();
}

int ConfigFile::readParamAsInt(const QString &group, const QString &key, int defaultValue) const
{
    return m_settings->value(keyText(group, key), QVariant(defaultValue)).toInt();
}

bool ConfigFile::hasParam(const QString &group, const QString &key) const
{
    return m_settings->contains(keyText(group, key));
}

void ConfigFile::sync()
{
    m_settings->sync();
}
