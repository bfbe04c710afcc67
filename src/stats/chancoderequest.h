#pragma once

#include "httprequest.h"

#include <QJsonArray>

// The signed GET of the platform's channel configuration. A reply whose body is a JSON array (one
// object per channel) is handed on through queryResponse; anything else emits nothing of its own.
// Main thread only.
class ChanCodeRequest final : public HttpRequest
{
    Q_OBJECT
public:
    explicit ChanCodeRequest(QObject *parent);
    ~ChanCodeRequest() override;

signals:
    void queryResponse(const QJsonArray &data);

protected:
    QString host() override;
    QString path() override;
    void handleData(const QJsonValue &data) override;
    void handleResponse(QByteArray &body) override;
};
