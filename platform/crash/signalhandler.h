#pragma once

// The crash layer's internal boundary. signalhandler.cpp (with moduletable.cpp for the module
// list) holds everything that runs inside the fatal-signal handler: async-signal-safe calls only,
// no allocation, no Qt, no lock. crash.cpp prepares,
// with Qt and the heap, what the handler reads, and hands it over through the settings below
// before it sets the matching flag.

#include "moduletable.h"

#include <atomic>
#include <cstddef>

namespace zvcrash {
namespace handler {

constexpr int MaxProperties = 64;
constexpr int MaxNameBytes = 127;
constexpr int MaxValueBytes = 4095;

// One "name=escaped value\n" line per property; the handler copies them as they are. A slot's
// length is 0 while its line is rewritten, so a report holds either no line or a whole one.
struct PropertySlot
{
    char line[MaxNameBytes + 1 + 2 * MaxValueBytes + 1];
    std::atomic<std::size_t> length{0};
    std::size_t nameLength = 0;
};

extern PropertySlot properties[MaxProperties];
extern std::atomic<int> propertyCount;

// A property rewritten while another thread's crash report copies it: the writer puts its thread
// id here and then asks reportStarted(); the handler marks its report started and then waits (at
// most a second) while another thread is marked. So a report never holds a line half rewritten,
// and a write that comes once a report has begun is refused.
extern std::atomic<long> propertyWriter;
bool reportStarted();

// Reports for install. The texts belong to crash.cpp and stay unchanged while `installed` is set.
struct ReportSettings
{
    const char *folder = nullptr;
    const char *header = nullptr; // "application=...\nversion=...\n"
    const char *senderPath = nullptr; // null: no sender beside the executable
    char *const *senderArgv = nullptr;
    char *const *senderEnvp = nullptr;
    unsigned int descriptorLimit = 1024;
};

// The minidump writer's counterpart.
struct DumpSettings
{
    const char *pathPrefix = nullptr; // directory, "/", application, "_", version, "_"
    const char *header = nullptr;
    long utcOffset = 0; // seconds east of UTC, for the file name's local time
};

extern ReportSettings reportSettings;
extern std::atomic<bool> installed;
extern DumpSettings dumpSettings;
extern std::atomic<bool> dumpActive;

// Takes the fatal signals on an alternate stack, keeping the actions they replace; putting them in
// place twice changes nothing. Caller serialises.
void putInPlace();
void restorePrevious();
bool inPlace();

// Starts the sender for the waiting reports, detached; does nothing without one. Returns 0, or the
// errno of a fork the system refused.
int spawnSender();

} // namespace handler
} // namespace zvcrash
