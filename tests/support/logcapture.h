#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects the service's log while it lives, from every thread: the message text of each entry of
// the logging library, whatever the logger, and each Qt message (qDebug, qWarning, qCritical...).
// Qt messages still reach the handler installed before, so QTest::ignoreMessage keeps working.
// The constructor also sets the logging library up as the service does (loggers created on first
// use), but off the console. One capture at a time.
class LogCapture final
{
public:
    struct Entry
    {
        QString level;  // "INFO", "ERROR"...
        QString logger; // the logger's id
        QString message;
    };

    LogCapture();
    ~LogCapture();

    // Entries of the logging library, in order: their message texts, or all they hold.
    QStringList lines() const;
    QList<Entry> entries() const;
    bool contains(const QString &text) const;
    // Qt messages in order: every one, or those of one type.
    QStringList qtMessages() const;
    QStringList qtMessages(QtMsgType type) const;
    void clear();

private:
    friend class LogCaptureDispatch;
    static void recordQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);

    QList<Entry> m_entries;
    QList<QPair<QtMsgType, QString>> m_qtMessages;
};
