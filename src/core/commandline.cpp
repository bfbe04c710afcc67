/*
 * Wraps one QCommandLineParser set up with the service's options; parse hands it the argument
 * list, and the queries read back what it found.
 */
#include "commandline.h"

#include <QCoreApplication>

CommandLine::CommandLine()
{
    // Without this mode, "-env x" would be split into the single-letter options e, n and v.
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    m_parser.addOption(QCommandLineOption(QStringLiteral("env"), QString(), QStringLiteral("env")));
    m_parser.addOption(QCommandLineOption(QStringLiteral("a")));
}

void CommandLine::parse(const QCoreApplication &app)
{
    parse(app.arguments());
}

void CommandLine::parse(const QStringList &arguments)
{
    m_parser.parse(arguments);
}

QString CommandLine::value(const QString &name) const
{
    return m_parser.value(name);
}

bool CommandLine::hasPositional(const QString &text) const
{
    // The match is exact and case-sensitive: "Run" does not match "run", and part of an argument
    // never counts.
    return m_parser.positionalArguments().contains(text, Qt::CaseSensitive);
}

bool CommandLine::isSet(const QString &name) const
{
    return m_parser.isSet(name);
}
