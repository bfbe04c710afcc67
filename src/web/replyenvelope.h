#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

// The platform's reply envelope: a JSON object with a whole-number "error" (0 for success) and a
// "data" member, possibly wrapped as JSONP. One reading for every request of the service.
struct ReplyEnvelope
{
    enum Result { NotJson, Unexpected, ServerError, Success };

    Result result = NotJson;
    int code = 0;         // ServerError: the server's code, never 0 or -100
    QString message;      // ServerError: "data" when it is a string, else empty
    bool hasData = false; // Success: whether there is a "data" member (null counts)
    QJsonValue data;      // Success: its value

    // JSONP: callback(envelope) ending in ")" and one more byte; keeps what lies between the first
    // "(" and the last ")". Any other body is left as it is.
    static void unwrapJsonp(QByteArray &body);
    static ReplyEnvelope read(const QByteArray &body);

    // Reports this outcome through the four like-named signals of sender: a success is
    // serverErrorReceived(0, "") followed, without "data", by unexpectedJsonReceived(). Returns
    // true when the sender is to take "data" further.
    template <typename Sender>
    bool emitFrom(Sender *sender) const;
};

template <typename Sender>
bool ReplyEnvelope::emitFrom(Sender *sender) const
{
    switch (result) {
    case NotJson:
        emit sender->parseJsonFailed();
        return false;
    case Unexpected:
        emit sender->unexpectedJsonReceived();
        return false;
    case ServerError:
        emit sender->serverErrorReceived(code, message);
        return false;
    case Success:
        break;
    }
    emit sender->serverErrorReceived(0, QString());
    if (!hasData) {
        emit sender->unexpectedJsonReceived();
        return false;
    }
    return true;
}
