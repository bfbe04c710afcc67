/*
 * Ties the crash library's install and uninstall to the guard's lifetime and keeps the install
 * status.
 */
#include "crashinstallguard.h"

#include "crashlibrary.h"

CrashInstallGuard::CrashInstallGuard(zvcrash::InstallRecord *record)
    : m_status(crashLibrary().install(record))
{
}

CrashInstallGuard::~CrashInstallGuard()
{
    if (m_status == 0)
        crashLibrary().uninstall();
}
