#pragma once

#include <QCommandLineParser>

class QCoreApplication;

// The service's options: "env" with a value and the flag "a". One dash and two dashes name the
// same option. Parsing never prints or exits; errors leave whatever the parser holds.
class CommandLine final
{
public:
    CommandLine();

    void parse(const QCoreApplication &app);
    void parse(const QStringList &arguments); // the program name first, as in arguments()
    QString value(const QString &name) const;
    bool hasPositional(const QString &text) const;
    bool isSet(const QString &name) const;

private:
    QCommandLineParser m_parser;
};
