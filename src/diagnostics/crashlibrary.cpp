/*
 * Resolves the crash library's entry points by ordinal into one shared table of function pointers.
 */
#include "crashlibrary.h"

namespace {

template<typename Function>
Function resolve(int ordinal)
{
    return reinterpret_cast<Function>(zvcrash::procAddress(ordinal));
}

} // namespace

CrashLibrary &crashLibrary()
{
    // The four lookups run once, on the first call, and later calls return the same table.
    static CrashLibrary s_library{resolve<zvcrash::InstallFunction>(zvcrash::InstallOrdinal),
                                  resolve<zvcrash::UninstallFunction>(zvcrash::UninstallOrdinal),
                                  resolve<zvcrash::AddPropertyFunction>(zvcrash::AddPropertyOrdinal),
                                  resolve<zvcrash::LastErrorFunction>(zvcrash::LastErrorOrdinal)};
    return s_library;
}
