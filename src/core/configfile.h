#pragma once

#include <QString>
#include <QVariant>

class QSettings;

// Group/key access to one INI file. Values are stored as text; the typed readers convert on read,
// and their default applies only when the key is absent.
// A path that holds something other than a regular file (a FIFO, a device) is neither read nor
// written: it reads as an empty file and its changes are dropped.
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
    void sync();

private:
    QSettings *m_settings; // null for a path that holds no regular file
};
