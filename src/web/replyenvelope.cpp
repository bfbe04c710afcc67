/*
 * Reads a reply body as the platform's envelope. unwrapJsonp strips a JSONP wrapper in place, and
 * read then sorts the JSON into not-JSON, an unexpected shape, a server error with its code and
 * message, or a success carrying "data".
 */
#include "replyenvelope.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

void ReplyEnvelope::unwrapJsonp(QByteArray &body)
{
    if (body.size() >= 2 && body.at(body.size() - 2) == ')') {
        const int open = body.indexOf('(');
        const int close = body.lastIndexOf(')');
        // For cb({"error":0}); the slice runs from after the first "(" to before the last ")",
        // leaving {"error":0}.
        body = body.mid(open + 1, qMax(0, close - open - 1));
    }
}

ReplyEnvelope ReplyEnvelope::read(const QByteArray &body)
{
    ReplyEnvelope envelope;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return envelope;

    envelope.result = Unexpected;
    const QJsonObject object = document.object();
    if (!document.isObject() || !object.contains(QLatin1String("error")))
        return envelope;
    // -100 also marks an "error" that is not a number, so a server code of -100 reads as
    // Unexpected.
    const int code = object.value(QLatin1String("error")).toInt(-100);
    if (code == -100)
        return envelope;

    const QJsonValue data = object.value(QLatin1String("data"));
    if (code != 0) {
        envelope.result = ServerError;
        envelope.code = code;
        envelope.message = data.isString() ? data.toString() : QString();
        return envelope;
    }
    envelope.result = Success;
    envelope.hasData = object.contains(QLatin1String("data"));
    envelope.data = data;
    return envelope;
}
