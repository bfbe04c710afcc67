#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QString>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <easylogging++.h>

// Entries are built as the service builds them, but neither printed nor written, so that the
// figures show the link's own work.
inline void quietLogging()
{
    el::Configurations quiet;
    quiet.setToDefault();
    quiet.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
    quiet.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
    el::Loggers::setDefaultConfigurations(quiet, true);
    el::Loggers::addFlag(el::LoggingFlag::CreateLoggerAutomatically);
    // Qt's debug stream likewise: the message is built, then dropped.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
}

// Runs body on a thread of its own with a local socket connected to name.
class ClientThread : public QThread
{
public:
    ClientThread(const QString &name, std::function<void(QLocalSocket &)> body)
        : m_name(name)
        , m_body(std::move(body))
    {
    }

protected:
    void run() override
    {
        QLocalSocket socket;
        socket.connectToServer(m_name);
        if (!socket.waitForConnected(10000))
            qFatal("cannot connect to %s", qPrintable(m_name));
        m_body(socket);
    }

private:
    QString m_name;
    std::function<void(QLocalSocket &)> m_body;
};

inline void writeAll(QLocalSocket &socket, const QByteArray &bytes)
{
    socket.write(bytes);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(10000))
            qFatal("write to the local socket stalled");
    }
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

inline double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return 0.0;
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size())));
    return values[index];
}
