/*
 * Keeps the settings of one INI file. The bytes are read once through zvsys and parsed by
 * IniSettings; later changes go into an in-memory map and straight to the file through QSettings.
 * Every reader looks in the map first and falls back to what was read, with keys built as
 * "group/key" in both.
 */
#include "configfile.h"

#include <system.h>

#include <QFile>
#include <QSettings>

namespace {
QString keyText(const QString &group, const QString &key)
{
    return group + QLatin1Char('/') + key;
}

// Something other than a regular file of settings (a FIFO would hold QSettings in open) reads as
// an empty file whose changes are dropped.
zvsys::SettingsFile check(const QString &path, bool wantBytes)
{
    zvsys::SettingsFile file = zvsys::readSettingsFile(QFile::encodeName(path).toStdString(), wantBytes);
    if (file.refused() && !file.repeated)
        qWarning("%s: read as an empty file, not written", file.error.c_str());
    return file;
}
} // namespace

ConfigFile::ConfigFile(const QString &path)
    : m_path(path)
{
    const zvsys::SettingsFile file = check(path, true);
    // Only a regular file's bytes are parsed; a missing or refused file gives an empty
    // IniSettings, so every read falls back to the map or the default.
    m_read.reset(new zvsys::IniSettings(file.state == zvsys::SettingsFileState::Regular
                                            ? QByteArray::fromStdString(file.bytes)
                                            : QByteArray()));
}

ConfigFile::~ConfigFile() = default;

void ConfigFile::writeParam(const QString &group, const QString &key, const QVariant &value)
{
    // The value is stored in memory before the file check, so the readers see it even when the
    // write to disk is refused.
    m_written.insert(keyText(group, key), value);
    if (check(m_path, false).refused())
        return;
    QSettings settings(m_path, QSettings::IniFormat);
    settings.beginGroup(group);
    settings.setValue(key, value);
    settings.endGroup();
}

QVariant ConfigFile::stored(const QString &key, const QVariant &defaultValue) const
{
    const auto written = m_written.constFind(key);
    // The map wins, and the default applies only when neither source has the key: after
    // writeParam("net", "port", 80), readParamAsInt("net", "port", 8080) gives 80.
    return written != m_written.constEnd() ? written.value() : m_read->value(key, defaultValue);
}

QVariant ConfigFile::readParam(const QString &group, const QString &key) const
{
    return stored(keyText(group, key), QVariant());
}

QString ConfigFile::readParamAsString(const QString &group, const QString &key, const QString &defaultValue) const
{
    return stored(keyText(group, key), QVariant(defaultValue)).toString();
}

bool ConfigFile::readParamAsBool(const QString &group, const QString &key, bool defaultValue) const
{
    return stored(keyText(group, key), QVariant(defaultValue)).toBool();
}

float ConfigFile::readParamAsFloat(const QString &group, const QString &key, float defaultValue) const
{
    return stored(keyText(group, key), QVariant(defaultValue)).toFloat();
}

int ConfigFile::readParamAsInt(const QString &group, const QString &key, int defaultValue) const
{
    return stored(keyText(group, key), QVariant(defaultValue)).toInt();
}

bool ConfigFile::hasParam(const QString &group, const QString &key) const
{
    const QString text = keyText(group, key);
    // A key written during this run counts as present even when its write to disk was refused.
    return m_written.contains(text) || m_read->contains(text);
}

void ConfigFile::sync()
{
}
