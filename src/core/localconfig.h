#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

class ConfigFile;

// The process-wide access to one current INI file. Its users re-point it with setPath right before
// they read or write: the desktop client's config.ini (token and reminder switch) or the service's
// own config.ini (channel settings). Main thread only.
class LocalConfig final : public QObject
{
    Q_OBJECT
public:
    static LocalConfig *instance();
    ~LocalConfig() override;

    // The holder it replaces is deleted; its changes are already in its file (see ConfigFile).
    static void setPath(const QString &path);

    // The application directory's config.ini.
    static QString serviceConfigPath();
    // config.ini under the writable data location, with every "zv_service" turned into
    // "zv_PCClient", so that the service reads the desktop client's file.
    static QString clientConfigPath();
    static QString clientConfigPath(const QString &dataLocation);

    Q_INVOKABLE void writeParam(const QString &group, const QString &key, const QVariant &value);
    Q_INVOKABLE QVariant readParam(const QString &group, const QString &key) const;
    Q_INVOKABLE QString readParamAsString(const QString &group, const QString &key, const QString & = QString()) const;
    Q_INVOKABLE bool readParamAsBool(const QString &group, const QString &key, bool = false) const;
    Q_INVOKABLE float readParamAsFloat(const QString &group, const QString &key, float = 0.0f) const;
    Q_INVOKABLE int readParamAsInt(const QString &group, const QString &key, int = 0) const;
    Q_INVOKABLE bool hasParam(const QString &group, const QString &key) const;

    void sync();
    // Valid until the next setPath.
    ConfigFile *configFile() const;

private:
    LocalConfig();

    ConfigFile *m_configFile;
};
