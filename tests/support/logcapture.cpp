/*
 * Routes the logging library's entries and Qt messages into the one live LogCapture. The
 * constructor configures the library, installs a dispatch callback unless one is already there,
 * and then, under s_mutex, makes itself s_current and puts recordQtMessage in front of the earlier
 * Qt handler. The destructor restores that handler and clears s_current. From then on, entries are
 * still delivered but dropped. Every accessor takes the same mutex, because the callback and
 * handler run on any thread.
 */
#include "logcapture.h"

#include <QMutex>
#include <QMutexLocker>

#include <easylogging++.h>

namespace {

// Guards the current capture and everything it holds; entries arrive from any thread.
QMutex s_mutex;
// Null while no capture lives; the constructor's assert allows only one at a time.
LogCapture *s_current = nullptr;
QtMessageHandler s_previousHandler = nullptr;

} // namespace

// Owned by the logging library once installed; hands every entry to the current capture.
class LogCaptureDispatch final : public el::LogDispatchCallback
{
protected:
    void handle(const el::LogDispatchData *data) override
    {
        // The text is converted before the lock is taken, which keeps the locked section short.
        const QString line = QString::fromStdString(data->logMessage()->message());
        QMutexLocker lock(&s_mutex);
        if (s_current)
            s_current->m_lines << line;
    }
};

LogCapture::LogCapture()
{
    el::Configurations quiet;
    quiet.setToDefault();
    quiet.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::setDefaultConfigurations(quiet, true);
    el::Loggers::addFlag(el::LoggingFlag::CreateLoggerAutomatically);
    // Looked up by the id "LogCapture", so the callback is installed once per process and reused
    // by later captures.
    if (!el::Helpers::logDispatchCallback<LogCaptureDispatch>("LogCapture"))
        el::Helpers::installLogDispatchCallback<LogCaptureDispatch>("LogCapture");

    QMutexLocker lock(&s_mutex);
    Q_ASSERT(!s_current);
    s_current = this;
    s_previousHandler = qInstallMessageHandler(recordQtMessage);
}

LogCapture::~LogCapture()
{
    QMutexLocker lock(&s_mutex);
    qInstallMessageHandler(s_previousHandler);
    s_current = nullptr;
}

void LogCapture::recordQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker lock(&s_mutex);
        if (s_current)
            s_current->m_qtMessages << qMakePair(type, message);
        // The previous handler is called after the lock is released, so a handler that logs again
        // does not block on the non-recursive mutex.
        previous = s_previousHandler;
    }
    if (previous)
        previous(type, context, message);
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&s_mutex);
    return m_lines;
}

bool LogCapture::contains(const QString &text) const
{
    QMutexLocker lock(&s_mutex);
    for (const QString &line : m_lines) {
        if (line.contains(text))
            return true;
    }
    return false;
}

QStringList LogCapture::qtMessages() const
{
    QMutexLocker lock(&s_mutex);
    QStringList messages;
    for (const auto &message : m_qtMessages)
        messages << message.second;
    return messages;
}

QStringList LogCapture::qtMessages(QtMsgType type) const
{
    QMutexLocker lock(&s_mutex);
    QStringList messages;
    for (const auto &message : m_qtMessages) {
        if (message.first == type)
            messages << message.second;
    }
    return messages;
}

void LogCapture::clear()
{
    QMutexLocker lock(&s_mutex);
    m_lines.clear();
    m_qtMessages.clear();
}
