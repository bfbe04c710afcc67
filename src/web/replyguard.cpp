#include "replyguard.h"

#include <QDebug>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>

namespace {

// What Qt may read ahead of the guard; without a limit it would take in a whole body at once.
constexpr qint64 s_readAhead = 64 * 1024;

} // namespace

ReplyGuard::ReplyGuard(QNetworkReply *reply, const ReplyLimits &limits)
    : QObject(reply)
    , m_reply(reply)
    , m_limits(limits)
    , m_deadline(new QTimer(this))
{
    reply->setReadBufferSize(s_readAhead);
    m_deadline->setSingleShot(true);
    connect(m_deadline, SIGNAL(timeout()), this, SLOT(deadlinePassed()));
    connect(reply, SIGNAL(metaDataChanged()), this, SLOT(checkDeclaredLength()));
    connect(reply, SIGNAL(readyRead()), this, SLOT(takeIn()));
    connect(reply, SIGNAL(finished()), this, SLOT(replyFinished()));
    m_deadline->start(limits.deadlineMs);
}

void ReplyGuard::watch(QNetworkReply *reply, const ReplyLimits &limits)
{
    new ReplyGuard(reply, limits);
}

QByteArray ReplyGuard::body(QNetworkReply *reply)
{
    // An aborted reply is closed: what the guard took in is all there is.
    const QByteArray rest = reply->isOpen() ? reply->readAll() : QByteArray();
    auto *guard = reply->findChild<ReplyGuard *>(QString(), Qt::FindDirectChildrenOnly);
    return guard ? guard->m_body + rest : rest;
}

void ReplyGuard::checkDeclaredLength()
{
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > m_limits.bodyCap)
        abortReply(QStringLiteral("body over %1 bytes").arg(m_limits.bodyCap));
}

void ReplyGuard::takeIn()
{
    if (m_body.size() + m_reply->bytesAvailable() > m_limits.bodyCap) {
        abortReply(QStringLiteral("body over %1 bytes").arg(m_limits.bodyCap));
        return;
    }
    m_body += m_reply->readAll();
}

void ReplyGuard::deadlinePassed()
{
    if (!m_reply->isFinished())
        abortReply(QStringLiteral("deadline of %1 ms passed").arg(m_limits.deadlineMs));
}

void ReplyGuard::replyFinished()
{
    m_deadline->stop();
    m_reply->deleteLater();
}

void ReplyGuard::abortReply(const QString &reason)
{
    // Neither query nor user info: the query may carry the user token.
    const QString url = m_reply->url().toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    qWarning().noquote() << "web request to" << url << "aborted:" << reason;
    // abort() finishes the reply at once, and the handlers behind finished() may destroy the
    // reply's owner and so this guard: nothing is touched after it.
    m_reply->abort();
}
