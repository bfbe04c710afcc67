#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>

#include <easylogging++.h>

// Collects the message text of every log entry, whatever the logger, so that tests can assert on
// the service's log lines. Installed once per test executable with LogCapture::install(), which
// also sets logging up as the service does (loggers created on first use) but off the console.
class LogCapture : public el::LogDispatchCallback
{
public:
    static LogCapture *install()
    {
        el::Configurations quiet;
        quiet.setToDefault();
        quiet.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
        el::Loggers::setDefaultConfigurations(quiet, true);
        el::Loggers::addFlag(el::LoggingFlag::CreateLoggerAutomatically);
        el::Helpers::installLogDispatchCallback<LogCapture>("LogCapture");
        return el::Helpers::logDispatchCallback<LogCapture>("LogCapture");
    }

    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_lines.clear();
    }
    bool contains(const QString &text) const
    {
        QMutexLocker lock(&m_mutex);
        for (const QString &line : m_lines) {
            if (line.contains(text))
                return true;
        }
        return false;
    }

protected:
    void handle(const el::LogDispatchData *data) override
    {
        QMutexLocker lock(&m_mutex);
        m_lines << QString::fromStdString(data->logMessage()->message());
    }

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
};
