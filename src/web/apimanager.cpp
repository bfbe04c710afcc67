/*
 * Maps each endpoint id to its per-environment base URLs and its path, and joins them for the
 * environment chosen by setEnv. The base URLs are read once from the deployment settings. It also
 * picks the signing routine that matches that environment.
 */
#include "apimanager.h"

#include <deploysettings.h>
#include <signing.h>

#include <QMap>

namespace {

// Reads the group's keys name plus Live, Trunk and Release, e.g. "statisticsLive" for the
// statistics endpoint.
UrlInfo endpoint(const QString &name, const QString &path)
{
    const QString group = QStringLiteral("Endpoints");
    return UrlInfo{zvdeploy::value(group, name + QLatin1String("Live")),
                   zvdeploy::value(group, name + QLatin1String("Trunk")),
                   zvdeploy::value(group, name + QLatin1String("Release")),
                   path};
}

// Built once, on first use, from the deployment's base URLs; read-only afterwards.
const QMap<int, UrlInfo> &urlTable()
{
    static const QMap<int, UrlInfo> s_urlTable{
        {ApiManager::Statistics, endpoint(QStringLiteral("statistics"), QStringLiteral("deliver/plim2"))},
        {ApiManager::Config, endpoint(QStringLiteral("config"), QStringLiteral("resource/pcclient/channel.json"))},
        {ApiManager::Api, endpoint(QStringLiteral("api"), QStringLiteral("livenc/follow2/followedRoomOpen"))},
    };
    return s_urlTable;
}

ApiManager *s_instance = nullptr;

} // namespace

ApiManager *ApiManager::instance()
{
    // Created on first call without a parent, so nothing deletes it.
    if (!s_instance)
        s_instance = new ApiManager(nullptr);
    return s_instance;
}

ApiManager::ApiManager(QObject *parent)
    : QObject(parent)
    , m_env(Release)
{
}

ApiManager::~ApiManager() = default;

void ApiManager::setEnv(QString env)
{
    if (env == QLatin1String("live"))
        m_env = Live;
    else if (env == QLatin1String("trunk"))
        m_env = Trunk;
    else
        m_env = Release;
}

int ApiManager::env() const
{
    return m_env;
}

QString ApiManager::getHost(const UrlType &type) const
{
    const auto it = urlTable().constFind(type);
    if (it == urlTable().constEnd())
        return QString();
    switch (m_env) {
    case Live:
        return it->liveUrl;
    case Trunk:
        return it->trunkUrl;
    default:
        return it->releaseUrl;
    }
}

QString ApiManager::getPath(const UrlType &type) const
{
    // An unknown id yields a default UrlInfo, hence an empty path.
    return urlTable().value(type).path;
}

QString ApiManager::getUrl(const UrlType &type) const
{
    // Checked first so an unknown id gives an empty URL rather than "/". Example: Statistics in
    // Release gives the releaseUrl, then "/", then "deliver/plim2".
    if (!urlTable().contains(type))
        return QString();
    return getHost(type) + QLatin1Char('/') + getPath(type);
}

char *ApiManager::generateAuthCode(const char *text) const
{
    // Live and Trunk share the library's live routine; Release uses the plain one.
    if (m_env == Live || m_env == Trunk)
        return GenerateAuthCodeLive(text);
    return GenerateAuthCode(text);
}
