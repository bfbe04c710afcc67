#pragma once

// The Windows kernel and shell calls the service relies on, as they behave on Linux.
//
// Named mutex (single instance per session)
//   createNamedMutex takes an exclusive, non-blocking flock on a lock file named after the mutex in
//   $XDG_RUNTIME_DIR, or, without one, in the folder "zv-runtime-<uid>" of the temp dir ($TMPDIR,
//   else /tmp). The temp dir is shared, so that folder is created 0700 and used only when it is a
//   real folder (no symlink followed) owned by this user and closed to everyone else; the lock file
//   is opened without following a symlink and used only when this user owns it. The lock is held
//   through the returned handle until it is closed or the process ends, so a killed holder never
//   blocks the next start. Result: Created when this call took the lock, AlreadyExists when another
//   open handle holds it, Failed when the folder or the lock file cannot be used, with the reason
//   in error (the caller may carry on without single-instance protection). namedMutexPath gives
//   the lock file's path.
//
// Termination requests
//   holdTerminationSignals, called first thing, catches SIGTERM, SIGINT and SIGHUP (the
//   counterparts of a Windows session ending) with a handler that only records the request, so
//   that a request arriving during start-up waits instead of killing the process half-built. The
//   first of them also arms a last-resort deadline of 5 s (ITIMER_REAL, SIGALRM; an interval timer
//   already running is left alone): when it passes, whatever holds the main thread, the process
//   writes "zv_service: not stopped 5 s after SIGTERM, ending now" (the signal's name) on standard
//   error and ends by that signal, with its default action. No signal is blocked or ignored, so a
//   child started by fork and exec gets them with their default actions. installTerminationHandler,
//   called once the application object exists, calls the given function on the thread that runs
//   the Qt event loop for the requests, a held one included. Where the record cannot be made (no
//   descriptor left), the signals keep their default action.
//
//   endProcessBy ends the process by sig with the signal's default action, from anywhere, a
//   signal handler included (async-signal-safe): the action is put back to default, sig unblocked
//   for the calling thread and raised; should the process live on (a signal whose default is to
//   be ignored), it exits with 128 + sig.
//
// Windows version, registry, WOW64
//   windowsVersion gives the value of Windows' QSysInfo::windowsVersion() (0x0030 Windows XP up to
//   0x00c0 Windows 10); here there is no Windows version, so it gives 0.
//   registryValues gives the named values of a registry key, addressed as
//   "HKEY_LOCAL_MACHINE\SOFTWARE\...\Key", as texts by value name; here there is no registry, so
//   every key reads as missing: an empty map.
//   isWow64Process is true only when kernel32 offers IsWow64Process, the call succeeds for the
//   current process and it reports WOW64; here it is always false.
//
// Shell execute ("open" a program, as ShellExecuteW does)
//   shellExecute starts the program at file with the arguments that the Windows command-line rules
//   give for parameters (see splitCommandLine), detached: the program is not our child, inherits
//   the environment and the standard streams but no other descriptor, and runs on after we exit.
//   directory, when not empty, is its working directory. The verb must be "open" or empty; the show
//   command has no meaning here and is ignored. Result, as the Windows shell reports it: a value
//   above 32 when the program was started, otherwise one of the ShellError codes. A start that has
//   not got as far as the program within ShellStartTimeoutMs (stuck in the kernel: its program or
//   working directory on a file system that does not answer) is given up: what there is of it is
//   killed and the result is ShellTimedOut.
//
//   splitCommandLine splits a parameter string the way Windows programs split their command line:
//   arguments are separated by blanks and tabs outside double quotes; a double quote opens or closes
//   a quoted part (inside one, two double quotes give one literal double quote); 2n backslashes
//   before a double quote give n backslashes and the quote acts as above, 2n+1 give n backslashes
//   and a literal double quote; backslashes before anything else are literal.
//
// Waiting for a child
//   waitForChild waits at most msecs for the child pid (one of ours, not yet reaped) to end and
//   reaps it: true, with its wait status in status when given. False when it has not ended by
//   then: it is left as it is, unreaped. A pid that is no child to wait for (reaped elsewhere)
//   counts as ended, with status 0, so that it is never killed: its number may be anyone's now. A
//   child stuck in the kernel (a hung graphics driver or file system) does not end even on SIGKILL
//   until the kernel lets it go; the init process reaps it once we are gone. It sleeps in poll on
//   a pidfd (or, on a kernel without pidfds, looks every 10 ms), neither needs nor handles SIGCHLD
//   and is async-signal-safe. KilledChildWaitMs is how long the service waits for a child that it
//   has killed.
//
// Local sockets (the Unix counterpart of a named local server)
//   listenLocalSocket makes a listening stream socket at path that only this user may connect to:
//   bound in a private scratch folder beside path, given owner-only rights there, then linked to
//   path, so the name never appears with wider rights and whatever already holds path is never
//   replaced (error EADDRINUSE). Gives the listener (descriptor non-blocking and close-on-exec) or
//   one with fd -1 and error set to the errno value.
//   acceptLocalSocket takes one waiting connection (non-blocking, close-on-exec) or gives -1 with
//   error set: EAGAIN when none waits, EMFILE or ENFILE when no descriptor is free (the connection
//   then stays queued).
//   closeLocalSocket closes the listener and removes path only while it is still the socket that
//   this listener linked there.
//   pathOwner tells what is at path without following a symlink: whether it exists, is a socket,
//   and who owns it. userName gives the login name of a user id, or the number as text; ownerText
//   that name with the number, "nobody (uid 65534)".
//
// Own files in a shared folder
//   What lies in a folder that other users share may be theirs, or a link or FIFO they planted.
//   openOwnFolder opens the folder at path, following no symlink, and keeps it only when it is a
//   real folder owned by this user that no one else may write to (no group or other write bit).
//   openOwnFile opens the file at path for reading; given the descriptor of the folder that path
//   names up to its last "/", it opens the last part inside that folder, so the folder cannot be
//   swapped under it. No symlink is followed, and the file is used only when it is a regular file
//   owned by this user: checked before the open (so no FIFO or device is opened) and again on the
//   open descriptor (so a swap in between is caught); the open never blocks. Both give the
//   descriptor (close-on-exec; a file's with its size), or fd -1 with missing set when nothing is
//   there, or fd -1 with the reason in error, naming the path and its owner: "PATH is a FIFO, not
//   a regular file; it belongs to the user nobody (uid 65534)", "PATH belongs to the user nobody
//   (uid 65534)", "PATH is writable by other users; it belongs to the user ...". closeHandle
//   closes the descriptor.
//
// Descriptor limit
//   raiseDescriptorLimit lifts the soft limit on open descriptors to the hard limit; before and
//   after are the soft limits on either side. False when the limits cannot be read or changed.
//   Programs started by shellExecute get the soft limit back that the process started with
//   (restoreStartingDescriptorLimit, async-signal-safe, for a child between fork and exec).
//
// Closing inherited descriptors (for a child between fork or vfork and exec)
//   closeDescriptorsFrom closes every descriptor from first up, except keep (-1: none), so that
//   a started program gets no handle of ours. It is async-signal-safe and allocates nothing: the
//   close_range system call, or, on a kernel without it, close one by one below limit (at most
//   65536). The limit comes from descriptorCloseLimit, called BEFORE the fork: the soft limit on
//   open descriptors (65536 when unlimited or higher, 1024 when it cannot be read).
//
// Freed heap memory
//   releaseFreeMemory hands the pages of freed heap memory back to the system. glibc's allocator
//   keeps them once a longer-lived block sits above them, so a process that served a burst would
//   otherwise stay at the burst's peak; the Windows heap gives them back by itself.
//
// Socket library start-up (WSAStartup)
//   The counterpart of starting Windows sockets with a requested version (low byte major, high byte
//   minor, as makeWord builds it). Linux sockets need no start: the call succeeds (0) for every
//   version and there is nothing to shut down later.

#include <QMap>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zvsys {

enum class MutexResult { Created, AlreadyExists, Failed };

struct NamedMutex
{
    int handle = -1;
    MutexResult result = MutexResult::Failed;
    std::string error; // why it Failed
};

NamedMutex createNamedMutex(const std::string &name);
void closeHandle(NamedMutex &mutex);
std::string namedMutexPath(const std::string &name);

void holdTerminationSignals();
[[noreturn]] void endProcessBy(int sig);
void installTerminationHandler(std::function<void()> onTerminate);

int windowsVersion();
QMap<QString, QString> registryValues(const QString &key);
bool isWow64Process();

enum ShellError : std::uintptr_t {
    ShellOutOfResources = 0,
    ShellFileNotFound = 2,
    ShellPathNotFound = 3,
    ShellAccessDenied = 5,
    ShellOutOfMemory = 8,
    ShellBadFormat = 11,
    ShellTimedOut = 28, // SE_ERR_DDETIMEOUT
    ShellNoAssociation = 31,
};
constexpr int ShellStartTimeoutMs = 5000;

constexpr std::uintptr_t ShellExecuteSuccess = 42;
constexpr int ShowNormal = 1; // SW_SHOWNORMAL
constexpr int Show = 5;       // SW_SHOW

std::uintptr_t shellExecute(const std::string &verb, const std::string &file,
                            const std::string &parameters, const std::string &directory,
                            int showCommand);
std::vector<std::string> splitCommandLine(const std::string &parameters);

constexpr int KilledChildWaitMs = 1000;
bool waitForChild(int pid, int *status, int msecs);

constexpr unsigned short makeWord(unsigned char low, unsigned char high)
{
    return static_cast<unsigned short>(low | (high << 8));
}

int wsaStartup(unsigned short versionRequested);

void releaseFreeMemory();

struct LocalListener
{
    int fd = -1;
    std::string path;
    unsigned long long device = 0;
    unsigned long long inode = 0;
};

LocalListener listenLocalSocket(const std::string &path, int backlog, int &error);
int acceptLocalSocket(const LocalListener &listener, int &error);
void closeLocalSocket(LocalListener &listener);

struct PathOwner
{
    bool exists = false;
    bool isSocket = false;
    bool ownUser = false;
    unsigned uid = 0;
    std::string userName;
};

PathOwner pathOwner(const std::string &path);
std::string userName(unsigned uid);
std::string ownerText(unsigned uid);

struct OwnFile
{
    int fd = -1;
    unsigned long long size = 0;
    bool missing = false;
    std::string error; // why it was refused
};

OwnFile openOwnFolder(const std::string &path);
OwnFile openOwnFile(const std::string &path, int folder = -1);
void closeHandle(OwnFile &file);

bool raiseDescriptorLimit(unsigned long long &before, unsigned long long &after);
void restoreStartingDescriptorLimit();
unsigned int descriptorCloseLimit();
void closeDescriptorsFrom(int first, unsigned int limit, int keep = -1);

} // namespace zvsys

// Private-profile INI files (GetPrivateProfileIntW, WritePrivateProfileStringW)
//   The Windows way of reading and writing one key of an INI file in place. A line "[name]" opens
//   a section; a line "key=value" is a key of the section above it; blanks around names, keys and
//   values do not count; lines starting with ";" are comments. Section and key names are matched
//   without regard to letter case; the first match counts. Files are read as bytes, names compared
//   as UTF-8.
//
//   getPrivateProfileInt gives the integer of a key's value: its leading decimal digits after an
//   optional sign (a value in matching quotes is read without them; no digits gives 0, a negative
//   number 0, one beyond the int range the largest int). When the file, the section or the key is
//   missing, or the value is empty, it gives defaultValue.
//
//   writePrivateProfileString sets a key to value: an existing key's line keeps its name, spacing
//   and line ending and gets the new value after "="; a missing key becomes "key=value" after the
//   last non-blank line of its section; a missing section is appended at the end with the key; a
//   missing file is created. Every other byte of the file stays as it was. New lines end like the
//   file's lines ("\r\n" in a new file). The file is replaced atomically where the folder allows,
//   keeping its permissions. Returns false, changing nothing, when the file cannot be read or
//   written, or when a name is empty or any argument holds a line break (or a key "=" or a section
//   "]"), which would change other lines.
//
//   Both take the file only when it is a regular file of at most SettingsFileCap bytes that can be
//   read (see readSettingsFile): a FIFO or device in its place, a larger file or one that cannot be
//   read reads as a missing file and is never written; it is reported once on Qt's warning stream.

namespace zvsys {

int getPrivateProfileInt(const QString &section, const QString &key, int defaultValue,
                         const QString &fileName);
bool writePrivateProfileString(const QString &section, const QString &key, const QString &value,
                               const QString &fileName);

} // namespace zvsys

// Settings files and standard descriptors
//   The user's settings files are read only when they are regular files of a sane size:
//   readSettingsFile opens path (symlinks followed, as the user may keep them) with O_NONBLOCK and
//   O_NOCTTY, so a FIFO or device never holds the caller in open, checks the opened descriptor
//   with fstat and reads the bytes from that descriptor (not when wantBytes is false). Result:
//   Regular with the bytes; Missing when nothing is at path; NotRegular when something else is
//   there (error: "PATH is a FIFO, not a regular file"); TooLarge for a file of more than
//   SettingsFileCap bytes, which no settings file comes near (a sparse or runaway file, never read
//   into memory; error: "PATH is larger than 1048576 bytes, too large for a settings file");
//   Unreadable when a regular file (or what cannot be examined) cannot be opened or read (error
//   says why, e.g. "cannot open PATH: Permission denied"). Callers take a refused file for a
//   missing one and report error once: repeated is true when the previous call for the same path
//   was refused for the same reason, so that a file read again and again is reported once.
//
//   IniSettings reads the bytes of an INI file exactly as QSettings (IniFormat, no codec set) reads
//   such a file, without opening anything: value and contains take a key "group/key" (a key before
//   any group, or under [General], by its name alone; letter case counts) and give what a fresh
//   QSettings::value and QSettings::contains give for it: a text, a list of texts where the value
//   holds unquoted commas, or what an "@" form stands for ("@@" for a leading "@"). A key given
//   twice keeps the last value.
//
//   openStandardDescriptors opens /dev/null onto whichever of the descriptors 0, 1 and 2 is
//   closed, so that the next file opened cannot become standard output or error. It is meant to
//   run before anything else at start-up; it allocates nothing and may be called again.

namespace zvsys {

enum class SettingsFileState { Regular, Missing, NotRegular, TooLarge, Unreadable };

constexpr long long SettingsFileCap = 1024 * 1024;

struct SettingsFile
{
    SettingsFileState state = SettingsFileState::Missing;
    std::string bytes;
    std::string error;
    bool repeated = false;

    bool refused() const { return state != SettingsFileState::Regular && state != SettingsFileState::Missing; }
};

SettingsFile readSettingsFile(const std::string &path, bool wantBytes = true);

class IniSettings
{
public:
    explicit IniSettings(const QByteArray &bytes = QByteArray());
    bool contains(const QString &key) const;
    QVariant value(const QString &key, const QVariant &defaultValue = QVariant()) const;

private:
    const QMap<QString, QVariant> *groupOf(const QString &key) const;

    QMap<QString, QMap<QString, QVariant>> m_groups; // "group/" ("" before any group) -> "group/key" -> value
};

void openStandardDescriptors();

} // namespace zvsys
