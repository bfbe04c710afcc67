/*
 * Implements install, uninstall, addProperty, lastErrorMessage and installDumpHandler on top of
 * the handler namespace, whose crash path only reads data prepared here. install validates the
 * record under the install mutex, builds every string and pointer array a crash needs in s_report,
 * points handler::reportSettings into them, puts the handlers in place and only then marks
 * reporting installed. Properties go into fixed handler slots under the property mutex, each line
 * published through a release-ordered length. install, uninstall and addProperty record the reason
 * for a refusal in a wide-string last error, which lastErrorMessage copies out.
 */
#include "crash.h"

#include "signalhandler.h"

#include <system.h>

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The process environment, copied into s_report.environment by prepare, so the sender gets the
// environment as it was at install.
extern char **environ;

namespace zvcrash {

namespace {

// Serializes addProperty's slot writes with each other and with uninstall's reset of the property
// count.
std::mutex s_propertyMutex;

// Guards s_lastError, which is held wide so lastErrorMessage can copy it with wmemcpy.
std::mutex s_errorMutex;
std::wstring s_lastError;

// Taken by install, uninstall and installDumpHandler, so the installed flag, s_report and the
// handler settings never change from two threads at once.
std::mutex s_installMutex;

// What the handler reads for reports (handler::reportSettings points into it); replaced only
// while crash reporting is not installed.
struct ReportStorage
{
    std::string folder;
    std::string header;
    std::string senderPath; // empty: no sender
    std::vector<std::string> senderArgs;
    // Pointers into the senderArgs strings plus a closing null; they must be rebuilt whenever
    // senderArgs is reassigned, since that frees the strings they point to.
    std::vector<char *> senderArgv;
    std::vector<std::string> environment;
    std::vector<char *> envp;
};
ReportStorage s_report;

// The dump handler's own strings, apart from s_report, so handler::dumpSettings stays valid across
// install and uninstall.
std::string s_dumpPathPrefix;
std::string s_dumpHeader;

// An install record that passed the checks, in the forms install needs.
struct ValidInstall
{
    QString application;
    QString version;
    QUrl url;
    std::string folder;
};

// An empty message clears the error, as a successful install or uninstall does.
void setLastError(const QString &message)
{
    std::lock_guard<std::mutex> lock(s_errorMutex);
    s_lastError = message.toStdWString();
}

QString fromWide(const wchar_t *text)
{
    return text ? QString::fromWCharArray(text) : QString();
}

// Escapes backslash, LF and CR so a value stays on its own line; the three bytes a, LF, b become
// the four a, backslash, n, b.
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

// For application "zv" and version "1.2" this gives "application=zv\nversion=1.2\n".
std::string reportHeader(const QByteArray &application, const QByteArray &version)
{
    return "application=" + escaped(application) + "\nversion=" + escaped(version) + "\n";
}

// The result is a null-terminated array as execve expects, valid only while texts and its strings
// are unchanged.
std::vector<char *> pointersTo(std::vector<std::string> &texts)
{
    std::vector<char *> pointers;
    for (std::string &text : texts)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// readlink does not NUL-terminate, so the length n builds the string; any failure gives an empty
// path, which prepare treats as no sender.
std::string executablePath()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return std::string();
    return std::string(buffer, std::size_t(n));
}

// A bare ".crash" does not count; a folder that cannot be opened counts as holding no reports.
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

// The limit is on UTF-8 bytes; '=' would end the name early and CR or LF would break the
// name=value line.
bool validName(const QByteArray &name)
{
    if (name.isEmpty() || name.size() > handler::MaxNameBytes)
        return false;
    for (char c : name) {
        if (c == '=' || c == '"' || c == '\r' || c == '\n')
            return false;
    }
    return true;
}

// Checks the record and makes the report folder; the reason goes to the last error.
bool validate(const InstallRecord *record, ValidInstall *valid)
{
    if (!record) {
        setLastError(QStringLiteral("Install record is null"));
        return false;
    }
    // Any other size is refused; the record must be exactly the 104 bytes of InstallRecord.
    if (record->size != sizeof(InstallRecord)) {
        setLastError(QStringLiteral("Install record size is %1, expected %2")
                         .arg(record->size).arg(sizeof(InstallRecord)));
        return false;
    }
    if (handler::installed.load()) {
        setLastError(QStringLiteral("Crash reporting is already installed"));
        return false;
    }
    valid->application = fromWide(record->applicationName);
    valid->version = fromWide(record->applicationVersion);
    valid->folder = reportFolder(valid->application.toStdString());
    // reportFolder is empty for ".", "..", a name containing '/', or when no cache or home folder
    // is set.
    if (valid->application.isEmpty() || valid->folder.empty()) {
        setLastError(QStringLiteral("Invalid application name or no home folder"));
        return false;
    }
    const QString urlText = fromWide(record->reportUrl);
    valid->url = QUrl(urlText, QUrl::StrictMode);
    if (urlText.isEmpty() || !valid->url.isValid() || valid->url.host().isEmpty()
        || (valid->url.scheme() != QLatin1String("http") && valid->url.scheme() != QLatin1String("https"))) {
        setLastError(QStringLiteral("Invalid report URL %1").arg(urlText));
        return false;
    }
    const QString folder = QString::fromStdString(valid->folder);
    // mkpath succeeds on an existing folder; chmod then makes it owner-only anyway, and access
    // confirms it is writable and searchable.
    if (!QDir().mkpath(folder) || ::chmod(valid->folder.c_str(), 0700) != 0
        || ::access(valid->folder.c_str(), W_OK | X_OK) != 0) {
        setLastError(QStringLiteral("Cannot create the report folder %1").arg(folder));
        return false;
    }
    return true;
}

// Everything a crash needs, made now so that the handler only reads: the report header, the
// sender's path, arguments and environment, the module list.
void prepare(const ValidInstall &valid)
{
    const std::string executable = executablePath();
    // "/opt/zv/bin/app" gives "/opt/zv/bin/"; an empty path gives rfind npos, npos + 1 is 0, and
    // so an empty directory.
    const std::string directory = executable.substr(0, executable.rfind('/') + 1);
    ReportStorage &s = s_report;
    s.folder = valid.folder;
    s.header = reportHeader(valid.application.toUtf8(), valid.version.toUtf8());
    s.senderPath = directory.empty() ? std::string() : directory + SenderExecutableName;
    // A missing or non-executable sender leaves senderPath empty, and the settings then carry a
    // null sender path.
    if (s.senderPath.empty() || ::access(s.senderPath.c_str(), X_OK) != 0) {
        qWarning("No %s beside %s: crash reports are written to %s and wait there until a start "
                 "finds the sender", SenderExecutableName,
                 executable.empty() ? "the executable" : executable.c_str(), s.folder.c_str());
        s.senderPath.clear();
    }
    // The first argument is senderPath itself, empty when there is no sender.
    s.senderArgs = {s.senderPath, "--url", valid.url.toString(QUrl::FullyEncoded).toStdString(),
                    "--folder", s.folder};
    s.senderArgv = pointersTo(s.senderArgs);
    s.environment.clear();
    for (char **e = environ; e && *e; ++e)
        s.environment.emplace_back(*e);
    s.envp = pointersTo(s.environment);

    // These pointers stay valid only while s_report is untouched; validate's already-installed
    // check keeps prepare from running again meanwhile.
    handler::ReportSettings &settings = handler::reportSettings;
    settings.folder = s.folder.c_str();
    settings.header = s.header.c_str();
    settings.senderPath = s.senderPath.empty() ? nullptr : s.senderPath.c_str();
    settings.senderArgv = s.senderArgv.data();
    settings.senderEnvp = s.envp.data();
    // Taken now, so the crash path needs no call to find it.
    settings.descriptorLimit = zvsys::descriptorCloseLimit();

    handler::collectModules(executable.c_str());
}

// Puts the line into its slot, the one of that name or a new one; the property mutex is held.
int storeProperty(const QByteArray &utf8Name, const std::string &line)
{
    // Relaxed is enough here: every change of the count happens under the property mutex, which
    // the caller holds.
    const int count = handler::propertyCount.load(std::memory_order_relaxed);
    int slot = count;
    for (int i = 0; i < count; ++i) {
        const handler::PropertySlot &existing = handler::properties[i];
        if (existing.nameLength == std::size_t(utf8Name.size())
            && std::memcmp(existing.line, utf8Name.constData(), std::size_t(utf8Name.size())) == 0) {
            slot = i;
            break;
        }
    }
    // Reached only for a new name with the table full; existing names can still be replaced.
    if (slot == handler::MaxProperties) {
        setLastError(QStringLiteral("Too many properties"));
        return 1;
    }
    handler::PropertySlot &target = handler::properties[slot];
    // The length is zero during the copy and stored with release ordering after it, so a reader
    // that acquires a nonzero length sees the whole line.
    target.length.store(0, std::memory_order_release);
    std::memcpy(target.line, line.data(), line.size());
    target.nameLength = std::size_t(utf8Name.size());
    target.length.store(line.size(), std::memory_order_release);
    // The count grows only after the slot is filled, so no slot below the count is ever
    // half-written.
    if (slot == count)
        handler::propertyCount.store(count + 1, std::memory_order_release);
    return 0;
}

} // namespace

std::string reportFolder(const std::string &applicationName)
{
    // Such names would leave the cache base; with HOME=/home/u and no XDG_CACHE_HOME, "zv" gives
    // "/home/u/.cache/zv/crashes".
    if (applicationName.empty() || applicationName == "." || applicationName == ".."
        || applicationName.find('/') != std::string::npos)
        return std::string();
    std::string base;
    const char *cache = ::getenv("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is ignored in favour of HOME.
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

// The handlers go in place before installed is set, and waiting reports are sent only after that;
// a sender that cannot start is only logged and does not fail install.
int install(InstallRecord *record)
{
    std::lock_guard<std::mutex> lock(s_installMutex);
    ValidInstall valid;
    if (!validate(record, &valid))
        return 1;
    prepare(valid);
    handler::putInPlace();
    handler::installed.store(true);
    if (hasWaitingReports(valid.folder)) {
        if (const int error = handler::spawnSender())
            qWarning("%s could not be started (fork refused: %s): the crash reports wait in %s",
                     s_report.senderPath.c_str(), std::strerror(error), s_report.folder.c_str());
    }
    setLastError(QString());
    return 0;
}

int uninstall()
{
    std::lock_guard<std::mutex> lock(s_installMutex);
    if (!handler::installed.load()) {
        setLastError(QStringLiteral("Crash reporting is not installed"));
        return 1;
    }
    handler::installed.store(false);
    // While a dump handler is active the handlers stay in force, since it lasts for the life of
    // the process.
    if (!handler::dumpActive.load())
        handler::restorePrevious();
    {
        std::lock_guard<std::mutex> propertyLock(s_propertyMutex);
        // The slot contents remain but are unreachable, and later properties reuse slots from the
        // first.
        handler::propertyCount.store(0, std::memory_order_release);
    }
    setLastError(QString());
    return 0;
}

// A null name converts to empty and is refused; a null value is stored as an empty one.
int addProperty(const wchar_t *name, const wchar_t *value)
{
    const QByteArray utf8Name = fromWide(name).toUtf8();
    const QByteArray utf8Value = fromWide(value).toUtf8();
    if (!validName(utf8Name)) {
        setLastError(QStringLiteral("Invalid property name"));
        return 1;
    }
    // The limit applies before escaping, which can lengthen the line.
    if (utf8Value.size() > handler::MaxValueBytes) {
        setLastError(QStringLiteral("Property value is longer than %1 bytes").arg(handler::MaxValueBytes));
        return 1;
    }
    const std::string line = utf8Name.toStdString() + "=" + escaped(utf8Value) + "\n";

    std::lock_guard<std::mutex> lock(s_propertyMutex);
    // propertyWriter holds this thread's id for the span of the write and is cleared on every path
    // out.
    handler::propertyWriter.store(::syscall(SYS_gettid));
    if (handler::reportStarted()) {
        handler::propertyWriter.store(0);
        setLastError(QStringLiteral("A crash report is being written"));
        return 1;
    }
    const int result = storeProperty(utf8Name, line);
    handler::propertyWriter.store(0);
    return result;
}

// A 30-character message and size 10 give 9 characters, a NUL, and a result of 9; size 1 gives an
// empty string.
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
    std::string prefix(directory);
    // "/tmp", "zv" and "1.0" give the prefix "/tmp/zv_1.0_"; a trailing backslash also counts as a
    // separator.
    if (!prefix.empty() && prefix.back() != '/' && prefix.back() != '\\')
        prefix += '/';
    prefix += std::string(applicationName) + "_" + version + "_";
    const time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);

    // dumpActive is cleared while the settings are swapped and set again only after the handlers
    // are in place.
    handler::dumpActive.store(false);
    s_dumpPathPrefix = prefix;
    s_dumpHeader = reportHeader(QByteArray(applicationName), QByteArray(version));
    handler::dumpSettings.pathPrefix = s_dumpPathPrefix.c_str();
    handler::dumpSettings.header = s_dumpHeader.c_str();
    handler::dumpSettings.utcOffset = local.tm_gmtoff;
    // install has already collected the modules when it is in force.
    if (!handler::installed.load())
        handler::collectModules(executablePath().c_str());
    handler::putInPlace();
    handler::dumpActive.store(true);
    return true;
}

} // namespace zvcrash
