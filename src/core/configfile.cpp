#include "configfile.h"

#include <system.h>

#include <QFile>
#include <QSettings>

namespace {
QString keyText(const QString &group, const QString &key)
{
    return group + QLatin1Char('/') + key;
}

// QSettings reads and writes the file by its path: something other than a regular file there
// (a FIFO would hold it in open) reads as an empty file whose changes are dropped.
QSettings *settingsFor(const QString &path)
{
    const zvsys::SettingsFile file = zvsys::readSettingsFile(QFile::encodeName(path).toStdString(), false);
    if (file.state != zvsys::SettingsFileState::NotRegular)
        return new QSettings(path, QSettings::IniFormat);
    if (!file.repeated)
        qWarning("%s: read as an empty file, not written", file.error.c_str());
    return nullptr;
}
} // namespace

ConfigFile::ConfigFile(const QString &path)
    : m_settings(settingsFor(path))
{
}

ConfigFile::~ConfigFile()
{
    // Deleting the settings object writes out its pending changes.
    delete m_settings;
}

void ConfigFile::writeParam(const QString &group, const QString &key, const QVariant &value)
{
    if (!m_settings)
        return;
    m_settings->beginGroup(group);
    m_settings->setValue(key, value);
    m_settings->endGroup();
}

QVariant ConfigFile::readParam(const QString &group, const QString &key) const
{
    return m_settings ? m_settings->value(keyText(group, key), QVariant()) : QVariant();
}

QString ConfigFile::readParamAsString(const QString &group, const QString &key, const QString &defaultValue) const
{
    return m_settings ? m_settings->value(keyText(group, key), QVariant(defaultValue)).toString() : defaultValue;
}

bool ConfigFile::readParamAsBool(const QString &group, const QString &key, bool defaultValue) const
{
    return m_settings ? m_settings->value(keyText(group, key), QVariant(defaultValue)).toBool() : defaultValue;
}

float ConfigFile::readParamAsFloat(const QString &group, const QString &key, float defaultValue) const
{
    return m_settings ? m_settings->value(keyText(group, key), QVariant(defaultValue)).toFloat() : defaultValue;
}

int ConfigFile::readParamAsInt(const QString &group, const QString &key, int defaultValue) const
{
    return m_settings ? m_settings->value(keyText(group, key), QVariant(defaultValue)).toInt() : defaultValue;
}

bool ConfigFile::hasParam(const QString &group, const QString &key) const
{
    return m_settings && m_settings->contains(keyText(group, key));
}

void ConfigFile::sync()
{
    if (m_settings)
        m_settings->sync();
}
