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
    LogCapture();
    ~LogCapture();

    // Entries of the logging library, in order.
    QStringList lines() const;
    bool contains(const QString &text) const;
    // Qt messages in order: every one, or those of one type.
    QStringList qtMessages() const;
    QStringList qtMessages(QtMsgType type) const;
    void clear();

private:
    friend class LogCaptureDispatch;
    static void recordQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);

    QStringList m_lines;
    QList<QPair<QtMsgType, QString>> m_qtMessages;
};
