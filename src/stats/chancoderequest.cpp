/*
 * Points the shared request machinery at the configuration API and answers only bodies that parse
 * to a top-level JSON array, handed on whole through queryResponse; handleData does nothing.
 */
#include "chancoderequest.h"

#include "apimanager.h"

#include <QJsonDocument>
#include <QJsonParseError>

ChanCodeRequest::ChanCodeRequest(QObject *parent)
    : HttpRequest(parent)
{
}

ChanCodeRequest::~ChanCodeRequest() = default;

QString ChanCodeRequest::host()
{
    // Host and path come from ApiManager's Config entry on each call.
    return ApiManager::instance()->getHost(ApiManager::Config);
}

QString ChanCodeRequest::path()
{
    return ApiManager::instance()->getPath(ApiManager::Config);
}

void ChanCodeRequest::handleData(const QJsonValue &data)
{
    Q_UNUSED(data)
}

void ChanCodeRequest::handleResponse(QByteArray &body)
{
    // Only a top-level array is a configuration; an envelope goes on to the base's handling.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error == QJsonParseError::NoError && document.isArray())
        emit queryResponse(document.array());
}
