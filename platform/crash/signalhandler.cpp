#include "signalhandler.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zvcrash {
namespace handler {

PropertySlot properties[MaxProperties];
std::atomic<int> propertyCount{0};
std::atomic<long> propertyWriter{0};
ReportSettings reportSettings;
std::atomic<bool> installed{false};
DumpSettings dumpSettings;
std::atomic<bool> dumpActive{false};

namespace {

constexpr int FatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr int FatalSignalCount = int(sizeof(FatalSignals) / sizeof(FatalSignals[0]));
constexpr int MaxBacktraceFrames = 64;
constexpr std::size_t AltStackSize = 256 * 1024;
constexpr int MaxModules = 1024;
constexpr std::size_t ModuleTextBytes = 256 * 1024;
constexpr std::size_t MaxBuildIdBytes = 64;
// How long a thread that faults while another writes its report waits for that one to end the
// process, in case the reporting thread never gets there.
constexpr unsigned int SecondFaultWaitSeconds = 10;

bool s_inPlace = false;
struct sigaction s_previous[FatalSignalCount];
void *s_altStack = nullptr;
std::atomic<long> s_reportingThread{0};

// The module table: one line per module, in the loader's order, as one block of text.
struct ModuleEntry
{
    std::uintptr_t address;
    const char *loaderName; // the loader's own name pointer, to tell an entry from its successor
};
ModuleEntry s_modules[MaxModules];
char s_moduleText[ModuleTextBytes];
std::size_t s_moduleTextSize = 0;
std::atomic<int> s_moduleCount{-1}; // -1: no usable table
const r_debug *s_loaderDebug = nullptr;
const void *s_mainProgramHeaders = nullptr;
char s_executablePath[4096];

struct Writer
{
    int fd;
    void raw(const char *data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            data += n;
            size -= std::size_t(n);
        }
    }
    void text(const char *s) { raw(s, std::strlen(s)); }
    void number(unsigned long long value, int base = 10, int minDigits = 1)
    {
        char buffer[32];
        int i = sizeof(buffer);
        do {
            const int digit = int(value % unsigned(base));
            buffer[--i] = char(digit < 10 ? '0' + digit : 'a' + digit - 10);
            value /= unsigned(base);
            --minDigits;
        } while (value != 0 || minDigits > 0);
        raw(buffer + i, sizeof(buffer) - std::size_t(i));
    }
    void signedNumber(long long value)
    {
        if (value < 0) {
            text("-");
            number(static_cast<unsigned long long>(-(value + 1)) + 1);
        } else {
            number(static_cast<unsigned long long>(value));
        }
    }
};

// Appends to a fixed buffer without allocating; what does not fit is cut.
struct TextBuffer
{
    char data[4096 + 256];
    std::size_t size = 0;
    void add(const char *s, std::size_t n)
    {
        if (size + n >= sizeof(data))
            n = sizeof(data) - 1 - size;
        std::memcpy(data + size, s, n);
        size += n;
        data[size] = '\0';
    }
    void add(const char *s) { add(s, std::strlen(s)); }
    void number(unsigned long long value, int minDigits, unsigned base = 10)
    {
        char buffer[24];
        int i = sizeof(buffer);
        do {
            const unsigned digit = unsigned(value % base);
            buffer[--i] = char(digit < 10 ? '0' + digit : 'a' + digit - 10);
            value /= base;
            --minDigits;
        } while (value != 0 || minDigits > 0);
        add(buffer + i, sizeof(buffer) - std::size_t(i));
    }
    // A path on one line: control characters become '?'.
    void addPath(const char *s)
    {
        for (; *s && size + 1 < sizeof(data); ++s)
            data[size++] = static_cast<unsigned char>(*s) < 0x20 ? '?' : *s;
        data[size] = '\0';
    }
};

struct CivilTime
{
    long long year;
    unsigned month, day, hour, minute, second;
};

// Seconds since the epoch to a calendar date, without the C library's time zone machinery.
CivilTime civilTime(long long seconds)
{
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = unsigned(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    CivilTime t;
    t.day = dayOfYear - (153 * mp + 2) / 5 + 1;
    t.month = mp < 10 ? mp + 3 : mp - 9;
    t.year = (long long)yearOfEra + era * 400 + (t.month <= 2 ? 1 : 0);
    t.hour = unsigned(rest / 3600);
    t.minute = unsigned(rest % 3600 / 60);
    t.second = unsigned(rest % 60);
    return t;
}

const char *signalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
    }
}

// --- modules ----------------------------------------------------------------------------------

std::size_t noteAligned(std::size_t size, std::size_t alignment)
{
    return (size + alignment - 1) & ~(alignment - 1);
}

// The module's GNU build id, from its note segments as they are mapped.
bool findBuildId(const dl_phdr_info *info, const unsigned char **id, std::size_t *size)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE)
            continue;
        const std::size_t alignment = segment.p_align == 8 ? 8 : 4;
        const char *at = reinterpret_cast<const char *>(info->dlpi_addr + segment.p_vaddr);
        const char *end = at + segment.p_memsz;
        while (std::size_t(end - at) >= sizeof(ElfW(Nhdr))) {
            const auto *note = reinterpret_cast<const ElfW(Nhdr) *>(at);
            const char *name = at + sizeof(ElfW(Nhdr));
            const std::size_t nameSpace = noteAligned(note->n_namesz, alignment);
            if (std::size_t(end - name) < nameSpace)
                break;
            const char *desc = name + nameSpace;
            const std::size_t descSpace = noteAligned(note->n_descsz, alignment);
            if (std::size_t(end - desc) < descSpace)
                break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0
                && note->n_descsz > 0) {
                *id = reinterpret_cast<const unsigned char *>(desc);
                *size = note->n_descsz < MaxBuildIdBytes ? note->n_descsz : MaxBuildIdBytes;
                return true;
            }
            at = desc + descSpace;
        }
    }
    return false;
}

// "0x<load address> <build id, or -> <path>\n". The load address is what the loader added to the
// file's addresses: a frame's address minus it is the address in the file.
void formatModule(const dl_phdr_info *info, TextBuffer &line)
{
    line.add("0x");
    line.number(info->dlpi_addr, 16, 16);
    line.add(" ");
    const unsigned char *id = nullptr;
    std::size_t idSize = 0;
    if (findBuildId(info, &id, &idSize)) {
        for (std::size_t i = 0; i < idSize; ++i)
            line.number(id[i], 2, 16);
    } else {
        line.add("-");
    }
    line.add(" ");
    const char *name = info->dlpi_name;
    if (info->dlpi_phdr == s_mainProgramHeaders && s_executablePath[0])
        name = s_executablePath;
    line.addPath(name && name[0] ? name : "-");
    line.add("\n");
}

struct Collection
{
    int count = 0;
    std::size_t textSize = 0;
    bool overflow = false;
    const r_debug *loaderDebug = nullptr;
};

// The loader's debugging record, as the main program's DT_DEBUG entry holds it: the live one.
const r_debug *loaderDebugRecord(const dl_phdr_info *info)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC)
            continue;
        for (auto *dyn = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
             dyn->d_tag != DT_NULL; ++dyn) {
            if (dyn->d_tag == DT_DEBUG)
                return reinterpret_cast<const r_debug *>(dyn->d_un.d_ptr);
        }
    }
    return nullptr;
}

int addToTable(dl_phdr_info *info, std::size_t, void *data)
{
    auto *collection = static_cast<Collection *>(data);
    if (info->dlpi_phdr == s_mainProgramHeaders)
        collection->loaderDebug = loaderDebugRecord(info);
    TextBuffer line;
    formatModule(info, line);
    if (collection->count == MaxModules || collection->textSize + line.size > ModuleTextBytes) {
        collection->overflow = true;
        return 1;
    }
    s_modules[collection->count] = {info->dlpi_addr, info->dlpi_name};
    std::memcpy(s_moduleText + collection->textSize, line.data, line.size);
    collection->textSize += line.size;
    ++collection->count;
    return 0;
}

int loaderState(const r_debug *debug)
{
    return __atomic_load_n(&debug->r_state, __ATOMIC_ACQUIRE);
}

// Whether the table still matches the loader's list: a walk of that list, without its lock.
bool tableIsCurrent()
{
    const int count = s_moduleCount.load(std::memory_order_acquire);
    const r_debug *debug = s_loaderDebug;
    if (count < 0 || !debug || loaderState(debug) != r_debug::RT_CONSISTENT)
        return false;
    int i = 0;
    for (const link_map *map = debug->r_map; map; map = map->l_next, ++i) {
        if (i == count || s_modules[i].address != map->l_addr || s_modules[i].loaderName != map->l_name)
            return false;
    }
    return i == count && loaderState(debug) == r_debug::RT_CONSISTENT;
}

int writeModule(dl_phdr_info *info, std::size_t, void *data)
{
    TextBuffer line;
    formatModule(info, line);
    static_cast<Writer *>(data)->raw(line.data, line.size);
    return 0;
}

// The table when nothing was loaded or unloaded since it was made, which takes no lock. Otherwise
// (a plugin or driver loaded later) the modules are listed afresh through dl_iterate_phdr, which
// waits for the loader's list lock: dlopen and dlclose hold it only while they link or unlink an
// entry, and backtrace_symbols_fd enters the loader the same way.
void writeModules(Writer &w)
{
    w.text("[modules]\n");
    if (tableIsCurrent())
        w.raw(s_moduleText, s_moduleTextSize);
    else
        ::dl_iterate_phdr(writeModule, &w);
}

// --- reports ----------------------------------------------------------------------------------

void writeReport(int fd, const char *header, int sig, const siginfo_t *info)
{
    Writer w{fd};
    w.text("zv crash report 1\n");
    w.text(header);
    w.text("signal=");
    w.number(unsigned(sig));
    w.text(" ");
    w.text(signalName(sig));
    w.text("\ncode=");
    w.signedNumber(info ? info->si_code : 0);
    w.text("\naddress=0x");
    w.number(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr), 16, 16);
    w.text("\nprocess=");
    w.number(unsigned(::getpid()));
    w.text("\nthread=");
    w.number(static_cast<unsigned long long>(::syscall(SYS_gettid)));
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const CivilTime t = civilTime(now.tv_sec);
    w.text("\ntime=");
    w.number(static_cast<unsigned long long>(t.year), 10, 4);
    w.text("-");
    w.number(t.month, 10, 2);
    w.text("-");
    w.number(t.day, 10, 2);
    w.text("T");
    w.number(t.hour, 10, 2);
    w.text(":");
    w.number(t.minute, 10, 2);
    w.text(":");
    w.number(t.second, 10, 2);
    w.text("Z\n[properties]\n");
    const int count = propertyCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        const std::size_t length = properties[i].length.load(std::memory_order_acquire);
        w.raw(properties[i].line, length);
    }
    w.text("[backtrace]\n");
    void *frames[MaxBacktraceFrames];
    const int depth = ::backtrace(frames, MaxBacktraceFrames);
    ::backtrace_symbols_fd(frames, depth, fd);
    writeModules(w);
}

void writeDump(int sig, const siginfo_t *info)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const CivilTime t = civilTime(now.tv_sec + dumpSettings.utcOffset);
    TextBuffer path;
    path.add(dumpSettings.pathPrefix);
    path.number(static_cast<unsigned long long>(t.year), 4);
    path.add("_");
    path.number(t.month, 2);
    path.add("_");
    path.number(t.day, 2);
    path.add("_");
    path.number(t.hour, 2);
    path.add("_");
    path.number(t.minute, 2);
    path.add("_");
    path.number(t.second, 2);
    path.add(".dmp");
    // The directory may be the shared temp folder: whatever already has the name, a link or FIFO
    // another user put there included, is not opened.
    const int fd = ::open(path.data, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    writeReport(fd, dumpSettings.header, sig, info);
    ::close(fd);
}

void writeCrashReport(int sig, const siginfo_t *info)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const CivilTime t = civilTime(now.tv_sec);
    TextBuffer path;
    path.add(reportSettings.folder);
    path.add("/");
    path.number(static_cast<unsigned long long>(t.year), 4);
    path.number(t.month, 2);
    path.number(t.day, 2);
    path.add("-");
    path.number(t.hour, 2);
    path.number(t.minute, 2);
    path.number(t.second, 2);
    path.add("-");
    path.number(unsigned(::getpid()), 1);
    const std::size_t stem = path.size;
    path.add(".tmp");
    const int fd = ::open(path.data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    writeReport(fd, reportSettings.header, sig, info);
    ::fsync(fd);
    ::close(fd);
    TextBuffer finalPath;
    finalPath.add(path.data, stem);
    finalPath.add(".crash");
    // The sender only picks up whole reports.
    ::rename(path.data, finalPath.data);
}

// --- the sender -------------------------------------------------------------------------------

int parseDescriptor(const char *name)
{
    int fd = 0;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9' || fd > 100000000)
            return -1;
        fd = fd * 10 + (*name - '0');
    }
    return fd;
}

void closeFrom(int first)
{
    if (::syscall(SYS_close_range, unsigned(first), ~0U, 0U) == 0)
        return;
    // Older kernels: the open descriptors as /proc lists them, read without allocating.
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(8) char buffer[4096];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            for (long offset = 0; offset < n;) {
                const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + offset);
                const int fd = parseDescriptor(entry->d_name);
                if (fd >= first && fd != dir)
                    ::close(fd);
                offset += entry->d_reclen;
            }
        }
        ::close(dir);
        return;
    }
    const unsigned int limit = reportSettings.descriptorLimit < 65536 ? reportSettings.descriptorLimit : 65536;
    for (unsigned int fd = unsigned(first); fd < limit; ++fd)
        ::close(int(fd));
}

void endBySignal(int sig)
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // The signal is blocked while its handler runs: it arrives, with the default action, the
    // moment the handler returns.
    ::raise(sig);
}

void waitForPropertyWriter(long self)
{
    for (int waited = 0; waited < 1000; ++waited) {
        const long writer = propertyWriter.load();
        if (writer == 0 || writer == self)
            return;
        const timespec millisecond{0, 1000000};
        ::nanosleep(&millisecond, nullptr);
    }
}

void onFatalSignal(int sig, siginfo_t *info, void *)
{
    const long self = ::syscall(SYS_gettid);
    long reporting = 0;
    if (!s_reportingThread.compare_exchange_strong(reporting, self)) {
        // Another thread writes its report and then ends the process; this one waits for that
        // rather than end it half-way. (The reporting thread itself has these signals blocked: a
        // fault there is ended by the kernel.)
        if (reporting != self) {
            unsigned int left = SecondFaultWaitSeconds;
            while (left > 0)
                left = ::sleep(left);
        }
        endBySignal(sig);
        return;
    }
    const int savedErrno = errno;
    waitForPropertyWriter(self);
    if (dumpActive.load())
        writeDump(sig, info);
    if (installed.load()) {
        writeCrashReport(sig, info);
        spawnSender();
    }
    errno = savedErrno;
    endBySignal(sig);
}

} // namespace

// Double fork, so the sender is no child of ours, in a session of its own, with no descriptor of
// ours but the standard output and error.
void spawnSender()
{
    if (!reportSettings.senderPath)
        return;
    const pid_t child = ::_Fork();
    if (child < 0)
        return;
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::_Fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : FatalSignals)
            ::sigaction(sig, &dfl, nullptr);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull > 0)
            ::dup2(devnull, 0);
        closeFrom(3);
        ::execve(reportSettings.senderPath, reportSettings.senderArgv, reportSettings.senderEnvp);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

void collectModules(const char *executablePath)
{
    // backtrace() loads its unwinder on first use: now, so that it is listed, not in the handler.
    void *frames[4];
    ::backtrace(frames, 4);
    s_moduleCount.store(-1, std::memory_order_release);
    s_mainProgramHeaders = reinterpret_cast<const void *>(::getauxval(AT_PHDR));
    std::strncpy(s_executablePath, executablePath ? executablePath : "", sizeof(s_executablePath) - 1);
    Collection collection;
    ::dl_iterate_phdr(addToTable, &collection);
    s_moduleTextSize = collection.textSize;
    s_loaderDebug = collection.loaderDebug;
    if (!collection.overflow)
        s_moduleCount.store(collection.count, std::memory_order_release);
}

void putInPlace()
{
    if (s_inPlace)
        return;
    if (!s_altStack) {
        void *stack = ::mmap(nullptr, AltStackSize, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (stack != MAP_FAILED)
            s_altStack = stack;
    }
    stack_t current{};
    if (s_altStack && ::sigaltstack(nullptr, &current) == 0
        && ((current.ss_flags & SS_DISABLE) || current.ss_size < AltStackSize)) {
        stack_t ours{};
        ours.ss_sp = s_altStack;
        ours.ss_size = AltStackSize;
        ::sigaltstack(&ours, nullptr);
    }
    struct sigaction action = {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (int sig : FatalSignals)
        ::sigaddset(&action.sa_mask, sig);
    for (int i = 0; i < FatalSignalCount; ++i)
        ::sigaction(FatalSignals[i], &action, &s_previous[i]);
    s_inPlace = true;
}

void restorePrevious()
{
    if (!s_inPlace)
        return;
    for (int i = 0; i < FatalSignalCount; ++i)
        ::sigaction(FatalSignals[i], &s_previous[i], nullptr);
    s_inPlace = false;
}

bool inPlace()
{
    return s_inPlace;
}

bool reportStarted()
{
    return s_reportingThread.load() != 0;
}

} // namespace handler
} // namespace zvcrash
