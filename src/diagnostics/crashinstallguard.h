#pragma once

#include <crash.h>

// Installs crash reporting with the record it is given and uninstalls it when it goes, but only
// when the install succeeded. Created only by CrashReporter.
class CrashInstallGuard final
{
public:
    explicit CrashInstallGuard(zvcrash::InstallRecord *record);
    ~CrashInstallGuard();

    CrashInstallGuard(const CrashInstallGuard &) = delete;
    CrashInstallGuard &operator=(const CrashInstallGuard &) = delete;

    int status() const { return m_status; }

private:
    int m_status; // 0: installed
};
