#pragma once

// Crash reporting for the whole process: the crash-reporting library's four operations as they
// behave on Linux, reached through an ordinal table like the library's DLL exports.
//
// Install (ordinal 7) takes an InstallRecord. It refuses (non-zero result; lastErrorMessage says
// why) a null record, a size other than 104, an empty application name or one with "/", an empty
// or malformed report URL (http or https with a host), a second install while installed, and a
// report folder it cannot create. The report folder is $XDG_CACHE_HOME/<application>/crashes
// ($HOME/.cache/... without XDG_CACHE_HOME), mode 0700. On success it puts handlers for SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGSYS in force, running on an alternate signal stack (set
// for the installing thread, so a stack overflow there is reported too; other threads get one from
// threadstack.h; a stack overflow in a thread without one ends the process by SIGSEGV
// unreported), and prepares everything a
// crash needs in advance: the report storage, the sender's path, arguments and environment, the
// list of loaded modules. When reports wait in the folder it starts the sender for them.
//
// On a fatal signal in any thread, the handler uses async-signal-safe calls only: it writes a
// report file (application, version, signal, code, faulting address, process, thread, time,
// every custom property, backtrace, and the loaded modules with load address and GNU build id)
// under a temporary name, created anew (when anything has that name already, no report), and
// renames it to "*.crash", starts the sender detached (double fork, new session, every descriptor
// above 2 closed, standard input on /dev/null, signal mask cleared; a refused fork is said on
// standard error), restores the default action and re-raises, so the process ends by that signal.
// A report not finished 5 seconds after the fault is cut short, renamed and sent all the same: the
// deadline is a timer of the reporting thread's or, when none can be made, ITIMER_REAL; from the
// fault on, SIGALRM is the crash handler's.
// Another thread that faults meanwhile waits in the handler (at most 10 seconds) while the first
// finishes its report and ends the process; a fault of the reporting thread itself ends the
// process at once (the six signals are blocked there, so the kernel does it).
//
// The sender is the executable "zv_crash_sender" in the directory of the running executable;
// without it, install logs a warning naming the report folder, and reports are written and wait
// for an install that finds one. It POSTs every waiting report to the report URL as
// multipart/form-data and deletes each one the server accepts (2xx); the folder keeps the ten
// newest.
//
// Add property (ordinal 18) copies name and value (UTF-8) at once into storage the handler reads
// without allocating; a later value for the same name replaces the earlier one. Names are 1 to
// 127 bytes without '=', '"', CR or LF; values at most 4095 bytes; at most 64 properties. It
// works whether or not crash reporting is installed; uninstall forgets them. It may run on any
// thread while another thread crashes: the report holds each property's earlier or later value
// whole, and once a report has begun the write is refused.
//
// Uninstall (ordinal 9) restores the handlers that were in force before install; non-zero when
// nothing is installed. Last error (ordinal 23) copies the message of the last failed operation
// (empty when none failed) into the buffer, NUL-terminated and cut to its size; it returns the
// number of characters copied.
//
// installDumpHandler is the minidump writer's counterpart: from then on, for the life of the
// process, a fatal signal writes the same report to
// <directory>/<application>_<version>_<local time yyyy_MM_dd_HH_mm_ss>.dmp (the file created anew:
// when anything has that name already, a link or FIFO included, no dump is written; the local
// time offset taken at this call) before the process ends by its signal; no sender is started. It coexists with install; a later call replaces the directory and names.

#include <cstdint>
#include <cwchar>
#include <string>

namespace zvcrash {

constexpr std::uint32_t HandleAll = 0x1FFF;  // every exception and signal handler on offer
constexpr std::uint32_t OptionBit = 0x2000;
constexpr std::uint32_t MiniDumpNormal = 0;

// The install record, 104 bytes; every field not named here stays zero.
struct InstallRecord
{
    std::uint16_t size;                  // 104
    std::uint16_t reserved0;
    std::uint32_t reserved1;
    const wchar_t *applicationName;
    const wchar_t *applicationVersion;
    const wchar_t *reportUrl;
    std::uint32_t flags;
    std::uint32_t minidumpType;
    unsigned char reserved2[64];
};
static_assert(sizeof(InstallRecord) == 104, "the install record is 104 bytes");

using InstallFunction = int (*)(InstallRecord *record);
using UninstallFunction = int (*)();
using AddPropertyFunction = int (*)(const wchar_t *name, const wchar_t *value);
using LastErrorFunction = int (*)(wchar_t *buffer, unsigned int size);

constexpr int InstallOrdinal = 7;
constexpr int UninstallOrdinal = 9;
constexpr int AddPropertyOrdinal = 18;
constexpr int LastErrorOrdinal = 23;

// The operation exported under an ordinal, or null for any other number.
void *procAddress(int ordinal);

int install(InstallRecord *record);
int uninstall();
int addProperty(const wchar_t *name, const wchar_t *value);
int lastErrorMessage(wchar_t *buffer, unsigned int size);

bool installDumpHandler(const char *directory, const char *applicationName, const char *version);

// The sender's file name, looked for beside the running executable.
constexpr const char *SenderExecutableName = "zv_crash_sender";

// The folder install keeps an application's reports in, from the current environment (empty for
// an unusable application name).
std::string reportFolder(const std::string &applicationName);

} // namespace zvcrash
