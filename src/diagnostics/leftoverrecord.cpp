#include "leftoverrecord.h"

#include <system.h>

#include <QDir>
#include <QFile>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

#include <cerrno>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

QMutex recordLock;

// A record holds a few lines; anything longer is not one the service wrote.
constexpr qint64 MaxRecordBytes = 64 * 1024;

struct FileId
{
    quint64 device = 0;
    quint64 inode = 0;
    // Where the file system keeps no birth time, both are 0: an inode that comes free and is used
    // again for a file of the same name can then not be told apart.
    qint64 birthSeconds = 0;
    quint32 birthNanoseconds = 0;

    bool operator==(const FileId &other) const
    {
        return device == other.device && inode == other.inode && birthSeconds == other.birthSeconds
               && birthNanoseconds == other.birthNanoseconds;
    }
};

struct Entry
{
    QString name;
    FileId id;
};

struct Examined
{
    FileId id;
    mode_t mode = 0;
    uid_t owner = 0;
};

// Examines the open file fd, or with a path the entry there without following a link.
bool examine(int fd, const QByteArray &path, Examined &file)
{
    struct statx info;
    const unsigned mask = STATX_TYPE | STATX_UID | STATX_INO | STATX_BTIME;
    if ((path.isNull() ? ::statx(fd, "", AT_EMPTY_PATH, mask, &info)
                       : ::statx(AT_FDCWD, path.constData(), AT_SYMLINK_NOFOLLOW, mask, &info))
        != 0)
        return false;
    file.id.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    file.id.inode = info.stx_ino;
    if (info.stx_mask & STATX_BTIME) {
        file.id.birthSeconds = info.stx_btime.tv_sec;
        file.id.birthNanoseconds = info.stx_btime.tv_nsec;
    }
    file.mode = info.stx_mode;
    file.owner = info.stx_uid;
    return true;
}

// The folder of the records, made 0700 when missing and create is set; fd -1 with the reason
// when it is not ours, with missing set when it is not there.
zvsys::OwnFile openRecordFolder(bool create)
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
                         + QStringLiteral("/zv_service");
    const QByteArray path = QFile::encodeName(base + QStringLiteral("/uploads"));
    if (!create)
        return zvsys::openOwnFolder(path.toStdString());
    QDir().mkpath(base);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        zvsys::OwnFile failed;
        failed.error = "cannot create " + path.toStdString() + ": " + qt_error_string(errno).toStdString();
        return failed;
    }
    return zvsys::openOwnFolder(path.toStdString());
}

QList<Entry> readEntries(int folder, const QByteArray &name)
{
    QList<Entry> entries;
    const int fd = ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return entries;
    QFile file;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !file.open(fd, QIODevice::ReadOnly)) {
        ::close(fd);
        return entries;
    }
    const QList<QByteArray> lines = file.read(MaxRecordBytes).split('\n');
    file.close();
    ::close(fd);
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 5)
            continue;
        Entry entry;
        bool ok[4] = {};
        entry.id.device = fields[0].toULongLong(&ok[0]);
        entry.id.inode = fields[1].toULongLong(&ok[1]);
        entry.id.birthSeconds = fields[2].toLongLong(&ok[2]);
        entry.id.birthNanoseconds = fields[3].toUInt(&ok[3]);
        entry.name = QFile::decodeName(fields[4]);
        if (ok[0] && ok[1] && ok[2] && ok[3] && !entry.name.isEmpty() && !entry.name.contains(QLatin1Char('/'))
            && entry.name != QLatin1String(".") && entry.name != QLatin1String(".."))
            entries.append(entry);
    }
    return entries;
}

// Replaces the record whole (an empty one is removed), so that a killed run leaves the old one or
// the new one, never a mix.
bool writeEntries(int folder, const QByteArray &name, const QList<Entry> &entries, QString *error)
{
    if (entries.isEmpty()) {
        if (::unlinkat(folder, name.constData(), 0) == 0 || errno == ENOENT)
            return true;
        if (error)
            *error = QStringLiteral("cannot empty the record %1: %2").arg(QFile::decodeName(name), qt_error_string(errno));
        return false;
    }
    QByteArray bytes;
    for (const Entry &entry : entries)
        bytes += QByteArray::number(entry.id.device) + ' ' + QByteArray::number(entry.id.inode) + ' '
                 + QByteArray::number(entry.id.birthSeconds) + ' ' + QByteArray::number(entry.id.birthNanoseconds) + ' '
                 + QFile::encodeName(entry.name) + '\n';
    const QByteArray temporary = name + ".new";
    const int fd = ::openat(folder, temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    if (written) {
        QFile file;
        written = file.open(fd, QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
        file.close();
        written = ::close(fd) == 0 && written;
    }
    if (written)
        written = ::renameat(folder, temporary.constData(), folder, name.constData()) == 0;
    if (!written) {
        if (error)
            *error = QStringLiteral("cannot write the record %1: %2").arg(QFile::decodeName(name), qt_error_string(errno));
        ::unlinkat(folder, temporary.constData(), 0);
    }
    return written;
}

// Runs change on the record's entries under the lock and writes them back when it says they
// changed. Only an entry to add makes the folder: without one there is nothing to look up.
bool updateRecord(const QString &recordName, const std::function<bool(QList<Entry> &)> &change, QString *error,
                  bool create = false)
{
    QMutexLocker lock(&recordLock);
    zvsys::OwnFile folder = openRecordFolder(create);
    if (folder.fd < 0 && folder.missing && !create)
        return true;
    if (folder.fd < 0) {
        if (error)
            *error = QStringLiteral("no record of the archive can be kept: %1")
                         .arg(QString::fromStdString(folder.error.empty() ? "the record folder is missing" : folder.error));
        return false;
    }
    const QByteArray name = QFile::encodeName(recordName);
    QList<Entry> entries = readEntries(folder.fd, name);
    const bool written = !change(entries) || writeEntries(folder.fd, name, entries, error);
    zvsys::closeHandle(folder);
    return written;
}

// Whether the entry at path is the recorded file: a regular file of the user's, no link.
bool isRecordedFile(const QByteArray &path, const FileId &id)
{
    Examined there;
    return examine(-1, path, there) && S_ISREG(there.mode) && there.owner == ::geteuid() && there.id == id;
}

} // namespace

LeftoverRecord::LeftoverRecord(const QString &folder)
    : m_folder(folder)
{
    struct stat info;
    if (::stat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode))
        m_recordName = QStringLiteral("%1-%2").arg(quint64(info.st_dev)).arg(quint64(info.st_ino));
}

bool LeftoverRecord::add(const QString &name, int fd, QString *error)
{
    Examined file;
    if (m_recordName.isEmpty() || !examine(fd, QByteArray(), file)) {
        if (error)
            *error = QStringLiteral("no record of %1/%2 can be kept: it cannot be examined").arg(m_folder, name);
        return false;
    }
    return updateRecord(m_recordName, [&](QList<Entry> &entries) {
        entries.append({name, file.id});
        return true;
    }, error, true);
}

void LeftoverRecord::forget(const QString &name, int fd)
{
    Examined file;
    if (m_recordName.isEmpty() || !examine(fd, QByteArray(), file))
        return;
    updateRecord(m_recordName, [&](QList<Entry> &entries) {
        for (int i = 0; i < entries.size(); ++i) {
            if (entries.at(i).name == name && entries.at(i).id == file.id) {
                entries.removeAt(i);
                return true;
            }
        }
        return false;
    }, nullptr);
}

bool LeftoverRecord::remove(const QString &name)
{
    if (m_recordName.isEmpty())
        return false;
    const QByteArray path = QFile::encodeName(m_folder + QLatin1Char('/') + name);
    bool removed = false;
    updateRecord(m_recordName, [&](QList<Entry> &entries) {
        for (int i = 0; i < entries.size(); ++i) {
            if (entries.at(i).name == name && isRecordedFile(path, entries.at(i).id)) {
                removed = ::unlink(path.constData()) == 0;
                if (removed)
                    entries.removeAt(i);
                return removed;
            }
        }
        return false;
    }, nullptr);
    return removed;
}

QStringList LeftoverRecord::removeAll()
{
    QStringList removed;
    if (m_recordName.isEmpty())
        return removed;
    updateRecord(m_recordName, [&](QList<Entry> &entries) {
        const bool any = !entries.isEmpty();
        for (int i = entries.size() - 1; i >= 0; --i) {
            const QString path = m_folder + QLatin1Char('/') + entries.at(i).name;
            const QByteArray encoded = QFile::encodeName(path);
            if (!isRecordedFile(encoded, entries.at(i).id)) {
                entries.removeAt(i); // gone, or someone else's file now
            } else if (::unlink(encoded.constData()) == 0) {
                removed.prepend(path);
                entries.removeAt(i);
            }
        }
        return any;
    }, nullptr);
    return removed;
}
