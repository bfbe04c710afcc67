/*
 * Counts a request's outcomes through signals connected by their string names. onServerError
 * remembers whether the code was 0, so that the unexpectedJsonReceived following such a success is
 * not counted a second time.
 */
#include "replycounter.h"

#include <QMetaObject>

ReplyCounter::ReplyCounter(QObject *request)
{
    // Connected by name: the web layer and the statistics points share the envelope's signals.
    if (request->metaObject()->indexOfSignal("serverErrorReceived(int,QString)") < 0)
        return;
    connect(request, SIGNAL(parseJsonFailed()), this, SLOT(onFailed()));
    connect(request, SIGNAL(networkReplyError(int)), this, SLOT(onFailed()));
    connect(request, SIGNAL(serverErrorReceived(int,QString)), this, SLOT(onServerError(int)));
    connect(request, SIGNAL(unexpectedJsonReceived()), this, SLOT(onUnexpectedJson()));
}

void ReplyCounter::onFailed()
{
    ++count;
    m_afterSuccess = false;
}

void ReplyCounter::onServerError(int errorCode)
{
    ++count;
    // Only a code of 0 arms the skip of the next unexpected-JSON signal.
    m_afterSuccess = errorCode == 0;
}

void ReplyCounter::onUnexpectedJson()
{
    if (!m_afterSuccess)
        ++count;
    m_afterSuccess = false;
}
