#include "crash.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zvcrash {

namespace {

constexpr int FatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr int FatalSignalCount = int(sizeof(FatalSignals) / sizeof(FatalSignals[0]));
constexpr int MaxProperties = 64;
constexpr int MaxNameBytes = 127;
constexpr int MaxValueBytes = 4095;
constexpr int MaxBacktraceFrames = 64;
constexpr std::size_t AltStackSize = 256 * 1024;

// One "name=escaped value\n" line per property; the handler copies them as they are.
struct PropertySlot
{
    char line[MaxNameBytes + 1 + 2 * MaxValueBytes + 1];
    std::atomic<std::size_t> length{0};
    std::size_t nameLength = 0;
};

PropertySlot s_properties[MaxProperties];
std::atomic<int> s_propertyCount{0};
std::mutex s_propertyMutex;

std::mutex s_errorMutex;
std::wstring s_lastError;

// Everything below is prepared outside the handler and only read inside it.
std::mutex s_installMutex;
std::atomic<bool> s_installed{false};
std::atomic<bool> s_dumpActive{false};
bool s_handlersInPlace = false;
struct sigaction s_previous[FatalSignalCount];
void *s_altStack = nullptr;

std::string s_folder;
std::string s_reportHeader; // application and version lines
std::string s_senderPath;
bool s_senderReady = false;
std::vector<std::string> s_senderArgStrings;
std::vector<char *> s_senderArgv;
std::vector<std::string> s_envStrings;
std::vector<char *> s_envp;
unsigned int s_fdLimit = 1024;

std::string s_dumpDirectory;
std::string s_dumpPrefix;
std::string s_dumpHeader;
long s_dumpUtcOffset = 0;

std::atomic<int> s_handling{0};

void setLastError(const QString &message)
{
    std::lock_guard<std::mutex> lock(s_errorMutex);
    s_lastError = message.toStdWString();
}

QString fromWide(const wchar_t *text)
{
    return text ? QString::fromWCharArray(text) : QString();
}

std::string escaped(const QByteArray &value)
{
    std::string out;
    out.reserve(std::size_t(value.size()));
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// --- async-signal-safe helpers --------------------------------------------------------------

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

// Appends to a fixed buffer without allocating.
struct PathBuilder
{
    char data[4096];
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
    void number(unsigned long long value, int minDigits)
    {
        char buffer[24];
        int i = sizeof(buffer);
        do {
            buffer[--i] = char('0' + value % 10);
            value /= 10;
            --minDigits;
        } while (value != 0 || minDigits > 0);
        add(buffer + i, sizeof(buffer) - std::size_t(i));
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

void writeReport(int fd, const std::string &header, int sig, const siginfo_t *info)
{
    Writer w{fd};
    w.text("zv crash report 1\n");
    w.raw(header.data(), header.size());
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
    const int count = s_propertyCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        const std::size_t length = s_properties[i].length.load(std::memory_order_acquire);
        w.raw(s_properties[i].line, length);
    }
    w.text("[backtrace]\n");
    void *frames[MaxBacktraceFrames];
    const int depth = ::backtrace(frames, MaxBacktraceFrames);
    ::backtrace_symbols_fd(frames, depth, fd);
}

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
    const unsigned int limit = s_fdLimit < 65536 ? s_fdLimit : 65536;
    for (unsigned int fd = unsigned(first); fd < limit; ++fd)
        ::close(int(fd));
}

// Starts the sender detached: double fork, so it is no child of ours, in a session of its own,
// with no descriptor of ours but the standard output and error. Safe inside the signal handler.
void spawnSender()
{
    if (!s_senderReady)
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
        ::execve(s_senderPath.c_str(), s_senderArgv.data(), s_envp.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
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

void writeDump(int sig, const siginfo_t *info)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const CivilTime t = civilTime(now.tv_sec + s_dumpUtcOffset);
    PathBuilder path;
    path.add(s_dumpDirectory.c_str());
    path.add(s_dumpPrefix.c_str());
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
    const int fd = ::open(path.data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    writeReport(fd, s_dumpHeader, sig, info);
    ::close(fd);
}

void writeCrashReport(int sig, const siginfo_t *info)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const CivilTime t = civilTime(now.tv_sec);
    PathBuilder path;
    path.add(s_folder.c_str());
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
    writeReport(fd, s_reportHeader, sig, info);
    ::fsync(fd);
    ::close(fd);
    PathBuilder finalPath;
    finalPath.add(path.data, stem);
    finalPath.add(".crash");
    // The sender only picks up whole reports.
    ::rename(path.data, finalPath.data);
}

void onFatalSignal(int sig, siginfo_t *info, void *)
{
    int expected = 0;
    if (!s_handling.compare_exchange_strong(expected, 1)) {
        endBySignal(sig);
        return;
    }
    const int savedErrno = errno;
    if (s_dumpActive.load())
        writeDump(sig, info);
    if (s_installed.load()) {
        writeCrashReport(sig, info);
        spawnSender();
    }
    errno = savedErrno;
    endBySignal(sig);
}

// Called with s_installMutex held.
void putHandlersInPlace()
{
    if (s_handlersInPlace)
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
    // backtrace() loads its unwinder on first use; do that now, not in the handler.
    void *frames[4];
    ::backtrace(frames, 4);

    struct sigaction action = {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (int sig : FatalSignals)
        ::sigaddset(&action.sa_mask, sig);
    for (int i = 0; i < FatalSignalCount; ++i)
        ::sigaction(FatalSignals[i], &action, &s_previous[i]);
    s_handlersInPlace = true;
}

std::string executableDirectory()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return std::string();
    buffer[n] = '\0';
    std::string path(buffer);
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool hasWaitingReports(const std::string &folder)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (dirent *entry = ::readdir(dir)) {
        const std::size_t len = std::strlen(entry->d_name);
        if (len > 6 && std::strcmp(entry->d_name + len - 6, ".crash") == 0) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool validName(const QByteArray &name)
{
    if (name.isEmpty() || name.size() > MaxNameBytes)
        return false;
    for (char c : name) {
        if (c == '=' || c == '"' || c == '\r' || c == '\n')
            return false;
    }
    return true;
}

} // namespace

std::string reportFolder(const std::string &applicationName)
{
    if (applicationName.empty() || applicationName == "." || applicationName == ".."
        || applicationName.find('/') != std::string::npos)
        return std::string();
    std::string base;
    const char *cache = ::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') {
        base = cache;
    } else {
        const char *home = ::getenv("HOME");
        if (!home || !home[0])
            return std::string();
        base = std::string(home) + "/.cache";
    }
    return base + "/" + applicationName + "/crashes";
}

void *procAddress(int ordinal)
{
    switch (ordinal) {
    case InstallOrdinal: return reinterpret_cast<void *>(&install);
    case UninstallOrdinal: return reinterpret_cast<void *>(&uninstall);
    case AddPropertyOrdinal: return reinterpret_cast<void *>(&addProperty);
    case LastErrorOrdinal: return reinterpret_cast<void *>(&lastErrorMessage);
    default: return nullptr;
    }
}

int install(InstallRecord *record)
{
    std::lock_guard<std::mutex> lock(s_installMutex);
    if (!record) {
        setLastError(QStringLiteral("Install record is null"));
        return 1;
    }
    if (record->size != sizeof(InstallRecord)) {
        setLastError(QStringLiteral("Install record size is %1, expected %2")
                         .arg(record->size).arg(sizeof(InstallRecord)));
        return 1;
    }
    if (s_installed.load()) {
        setLastError(QStringLiteral("Crash reporting is already installed"));
        return 1;
    }
    const QString appName = fromWide(record->applicationName);
    const QString appVersion = fromWide(record->applicationVersion);
    const QString urlText = fromWide(record->reportUrl);
    const std::string folder = reportFolder(appName.toStdString());
    if (appName.isEmpty() || folder.empty()) {
        setLastError(QStringLiteral("Invalid application name or no home folder"));
        return 1;
    }
    const QUrl url(urlText, QUrl::StrictMode);
    if (urlText.isEmpty() || !url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        setLastError(QStringLiteral("Invalid report URL %1").arg(urlText));
        return 1;
    }
    const QString qFolder = QString::fromStdString(folder);
    if (!QDir().mkpath(qFolder) || ::chmod(folder.c_str(), 0700) != 0
        || ::access(folder.c_str(), W_OK | X_OK) != 0) {
        setLastError(QStringLiteral("Cannot create the report folder %1").arg(qFolder));
        return 1;
    }

    s_folder = folder;
    s_reportHeader = "application=" + escaped(appName.toUtf8()) + "\nversion="
                     + escaped(appVersion.toUtf8()) + "\n";

    const std::string exeDir = executableDirectory();
    s_senderPath = exeDir + "/" + SenderExecutableName;
    s_senderReady = !exeDir.empty() && ::access(s_senderPath.c_str(), X_OK) == 0;
    s_senderArgStrings = {s_senderPath, "--url", url.toString(QUrl::FullyEncoded).toStdString(),
                          "--folder", folder};
    s_senderArgv.clear();
    for (std::string &arg : s_senderArgStrings)
        s_senderArgv.push_back(&arg[0]);
    s_senderArgv.push_back(nullptr);
    s_envStrings.clear();
    for (char **e = environ; e && *e; ++e)
        s_envStrings.emplace_back(*e);
    s_envp.clear();
    for (std::string &entry : s_envStrings)
        s_envp.push_back(&entry[0]);
    s_envp.push_back(nullptr);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        s_fdLimit = unsigned(limit.rlim_cur);

    putHandlersInPlace();
    s_installed.store(true);

    if (hasWaitingReports(folder))
        spawnSender();
    setLastError(QString());
    return 0;
}

int uninstall()
{
    std::lock_guard<std::mutex> lock(s_installMutex);
    if (!s_installed.load()) {
        setLastError(QStringLiteral("Crash reporting is not installed"));
        return 1;
    }
    s_installed.store(false);
    if (s_handlersInPlace && !s_dumpActive.load()) {
        for (int i = 0; i < FatalSignalCount; ++i)
            ::sigaction(FatalSignals[i], &s_previous[i], nullptr);
        s_handlersInPlace = false;
    }
    {
        std::lock_guard<std::mutex> propertyLock(s_propertyMutex);
        s_propertyCount.store(0, std::memory_order_release);
    }
    setLastError(QString());
    return 0;
}

int addProperty(const wchar_t *name, const wchar_t *value)
{
    const QByteArray utf8Name = fromWide(name).toUtf8();
    const QByteArray utf8Value = fromWide(value).toUtf8();
    if (!validName(utf8Name)) {
        setLastError(QStringLiteral("Invalid property name"));
        return 1;
    }
    if (utf8Value.size() > MaxValueBytes) {
        setLastError(QStringLiteral("Property value is longer than %1 bytes").arg(MaxValueBytes));
        return 1;
    }
    const std::string line = utf8Name.toStdString() + "=" + escaped(utf8Value) + "\n";

    std::lock_guard<std::mutex> lock(s_propertyMutex);
    const int count = s_propertyCount.load(std::memory_order_relaxed);
    int slot = count;
    for (int i = 0; i < count; ++i) {
        if (s_properties[i].nameLength == std::size_t(utf8Name.size())
            && std::memcmp(s_properties[i].line, utf8Name.constData(), std::size_t(utf8Name.size())) == 0
            && s_properties[i].line[utf8Name.size()] == '=') {
            slot = i;
            break;
        }
    }
    if (slot == MaxProperties) {
        setLastError(QStringLiteral("Too many properties"));
        return 1;
    }
    PropertySlot &target = s_properties[slot];
    // A handler running now sees either no line or a whole one.
    target.length.store(0, std::memory_order_release);
    std::memcpy(target.line, line.data(), line.size());
    target.nameLength = std::size_t(utf8Name.size());
    target.length.store(line.size(), std::memory_order_release);
    if (slot == count)
        s_propertyCount.store(count + 1, std::memory_order_release);
    return 0;
}

int lastErrorMessage(wchar_t *buffer, unsigned int size)
{
    if (!buffer || size == 0)
        return 0;
    std::lock_guard<std::mutex> lock(s_errorMutex);
    const std::size_t n = std::min<std::size_t>(s_lastError.size(), size - 1);
    std::wmemcpy(buffer, s_lastError.data(), n);
    buffer[n] = L'\0';
    return int(n);
}

bool installDumpHandler(const char *directory, const char *applicationName, const char *version)
{
    if (!directory || !applicationName || !version)
        return false;
    std::lock_guard<std::mutex> lock(s_installMutex);
    std::string dir(directory);
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\')
        dir += '/';
    s_dumpDirectory = dir;
    s_dumpPrefix = std::string(applicationName) + "_" + version + "_";
    s_dumpHeader = "application=" + escaped(QByteArray(applicationName)) + "\nversion="
                   + escaped(QByteArray(version)) + "\n";
    const time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    s_dumpUtcOffset = local.tm_gmtoff;
    putHandlersInPlace();
    s_dumpActive.store(true);
    return true;
}

} // namespace zvcrash
