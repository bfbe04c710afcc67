#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

#include <memory>

namespace zvsys {
class IniSettings;
}

// Group/key access to one INI file. Values are stored as text; the typed readers convert on read,
// and their default applies only when the key is absent.
// The file is read once, when the holder is made, through the descriptor that checked it, and
// read as QSettings reads it. A change is visible at once to the readers and goes to the file at
// once, through QSettings, which opens the file by name: it is checked again right before.
// What is no settings file (a FIFO, a device, a file too large for settings or one that cannot be
// read) is never read or written: found when the holder is made, it reads as an empty file; found
// right before a write, the change is not written. One warning says so.
class ConfigFile final
{
public:
    explicit ConfigFile(const QString &path);
    ~ConfigFile();
    ConfigFile(const ConfigFile &) = delete;
    ConfigFile &operator=(const ConfigFile &) = delete;

    void writeParam(const QString &group, const QString &key, const QVariant &value);
    QVariant readParam(const QString &group, const QString &key) const;
    QString readParamAsString(const QString &group, const QString &key, const QString &defaultValue = QString()) const;
    bool readParamAsBool(const QString &group, const QString &key, bool defaultValue = false) const;
    float readParamAsFloat(const QString &group, const QString &key, float defaultValue = 0.0f) const;
    int readParamAsInt(const QString &group, const QString &key, int defaultValue = 0) const;
    bool hasParam(const QString &group, const QString &key) const;
    // Nothing waits to be written: each change is written when it is made.
    void sync();

private:
    QVariant stored(const QString &key, const QVariant &defaultValue) const;

    QString m_path;
    std::unique_ptr<const zvsys::IniSettings> m_read; // what the file held
    QMap<QString, QVariant> m_written;                 // "group/key" -> value, changed since
};
