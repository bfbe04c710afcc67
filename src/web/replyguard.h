#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QtGlobal>

class QNetworkReply;
class QTimer;

// How long one web request may take in all, from sending to its last byte, and how large its
// reply body may grow.
struct ReplyLimits
{
    static constexpr int DefaultDeadlineMs = 60000;
    static constexpr qint64 DefaultBodyCap = 4 * 1024 * 1024;

    int deadlineMs = DefaultDeadlineMs;
    qint64 bodyCap = DefaultBodyCap;
};

// Holds one reply to its limits. A reply still running at its deadline, or whose body (declared or
// received) passes the cap, is aborted after one warning naming why, so it finishes once, with
// QNetworkReply::OperationCanceledError. The guard takes the body in as it comes, with Qt reading
// only a small chunk ahead, and releases the reply when it finishes, also when nobody handles it.
// A child of its reply.
class ReplyGuard final : public QObject
{
    Q_OBJECT
public:
    // Call right after sending, before control returns to the event loop.
    static void watch(QNetworkReply *reply, const ReplyLimits &limits);
    // The whole body of a finished reply: what its guard took in and what is still unread.
    static QByteArray body(QNetworkReply *reply);

private slots:
    void checkDeclaredLength();
    void takeIn();
    void deadlinePassed();
    void replyFinished();

private:
    ReplyGuard(QNetworkReply *reply, const ReplyLimits &limits);
    void abortReply(const QString &reason);

    QNetworkReply *m_reply;
    ReplyLimits m_limits;
    QByteArray m_body;
    QTimer *m_deadline;
};
