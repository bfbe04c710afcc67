#pragma once

#include <QObject>
#include <QString>

// An alternative crash handler, not used by the service: from construction on, for the life of
// the process, a fatal signal writes a report to
// <temp>/<appName>_<version>_<yyyy_MM_dd_HH_mm_ss>.dmp before the process ends.
class MiniDumper final : public QObject
{
    Q_OBJECT
public:
    MiniDumper(const QString &appName, const QString &version, QObject *parent = nullptr);
    ~MiniDumper() override; // the handler stays in place
};
