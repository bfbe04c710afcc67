#pragma once

#include <QObject>
#include <QString>

// One endpoint of the platform's web API: a base URL (scheme and host, no closing "/") per
// environment and the path (no leading "/").
struct UrlInfo
{
    QString liveUrl;
    QString trunkUrl;
    QString releaseUrl;
    QString path;
};

// The process-wide environment and endpoint table. Main thread only; never deleted.
class ApiManager final : public QObject
{
public:
    enum Env { Live = 0, Trunk = 1, Release = 2 };
    // Any int may arrive as a type: unknown ones give empty texts.
    enum UrlType : int { Statistics = 0, Config = 1, Api = 2 };

    static ApiManager *instance();
    ~ApiManager() override;

    // "live" and "trunk", compared exactly, select Live and Trunk; anything else selects Release.
    void setEnv(QString env);
    int env() const;

    // Empty texts for an id the table does not hold.
    QString getHost(const UrlType &type) const;
    QString getPath(const UrlType &type) const;
    QString getUrl(const UrlType &type) const;

    // The signing library's code for the NUL-terminated UTF-8 input, signed for the current
    // environment. The caller copies it and releases it with FreeAuthCode, exactly once.
    char *generateAuthCode(const char *text) const;

private:
    explicit ApiManager(QObject *parent);

    int m_env;
};
