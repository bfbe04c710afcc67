#pragma once

#include <crash.h>

// The crash-reporting library's operations, looked up by ordinal once, on first use. Tests may
// replace entries to watch the calls; main thread only.
struct CrashLibrary
{
    zvcrash::InstallFunction install = nullptr;         // ordinal 7
    zvcrash::UninstallFunction uninstall = nullptr;     // ordinal 9
    zvcrash::AddPropertyFunction addProperty = nullptr; // ordinal 18
    zvcrash::LastErrorFunction lastError = nullptr;     // ordinal 23
};

CrashLibrary &crashLibrary();
