#include "zipwriter.h"

#include <QFile>
#include <QStringList>

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zvzip {

struct Archive
{
    int fd = -1; // the writer's own duplicate of the archive's file
    zip_t *zip = nullptr;
    std::function<bool()> cancelled; // set by closeZip, asked by the sources as they are read
};

namespace {

bool isStored(const QString &name)
{
    static const QStringList compressed = {
        QStringLiteral(".Z"),   QStringLiteral(".zip"), QStringLiteral(".zoo"), QStringLiteral(".arc"),
        QStringLiteral(".lzh"), QStringLiteral(".arj"), QStringLiteral(".gz"),  QStringLiteral(".tgz"),
    };
    for (const QString &extension : compressed) {
        if (name.endsWith(extension, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// The end-of-central-directory record of an archive with no members.
constexpr char EmptyArchive[22] = {'P', 'K', 5, 6};

// The archive's file, written in place through the writer's descriptor. libzip would otherwise
// write a temporary file of a random name beside the archive and rename it over the archive, a
// file nobody could tell apart from the user's once a killed run left it there.
struct TargetFile
{
    int fd = -1; // the archive's, not closed here
    qint64 position = 0;
    qint64 end = 0;
    zip_error_t error;
};

zip_int64_t cutTo(TargetFile *target, qint64 length)
{
    if (::ftruncate(target->fd, off_t(length)) != 0) {
        zip_error_set(&target->error, ZIP_ER_WRITE, errno);
        return -1;
    }
    target->position = std::min(target->position, length);
    target->end = length;
    return 0;
}

zip_int64_t writeTarget(void *state, void *data, zip_uint64_t len, zip_source_cmd_t command)
{
    auto *target = static_cast<TargetFile *>(state);
    switch (command) {
    case ZIP_SOURCE_STAT:
        // No archive there yet: libzip starts a new one and never reads the file.
        zip_error_set(&target->error, ZIP_ER_READ, ENOENT);
        return -1;
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
        return cutTo(target, 0);
    case ZIP_SOURCE_WRITE: {
        const char *bytes = static_cast<const char *>(data);
        zip_uint64_t done = 0;
        while (done < len) {
            const ssize_t n = ::pwrite(target->fd, bytes + done, size_t(len - done), off_t(target->position));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                zip_error_set(&target->error, ZIP_ER_WRITE, n < 0 ? errno : ENOSPC);
                return -1;
            }
            done += zip_uint64_t(n);
            target->position += n;
        }
        target->end = std::max(target->end, target->position);
        return zip_int64_t(done);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
        auto *args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &target->error);
        if (!args)
            return -1;
        const qint64 base = args->whence == SEEK_SET ? 0 : args->whence == SEEK_CUR ? target->position : target->end;
        if ((args->whence != SEEK_SET && args->whence != SEEK_CUR && args->whence != SEEK_END)
            || base + args->offset < 0) {
            zip_error_set(&target->error, ZIP_ER_INVAL, 0);
            return -1;
        }
        target->position = base + args->offset;
        return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
        return target->position;
    case ZIP_SOURCE_COMMIT_WRITE:
        return cutTo(target, target->end);
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&target->error, data, len);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&target->error);
        delete target;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
    default:
        zip_error_set(&target->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

} // namespace

Archive *createZip(int fd)
{
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY)
        return nullptr;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return nullptr;

    auto *target = new TargetFile;
    target->fd = own;
    zip_error_init(&target->error);
    zip_error_t error;
    zip_error_init(&error);
    zip_t *zip = nullptr;
    if (zip_source_t *source = zip_source_function_create(writeTarget, target, &error)) {
        zip = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!zip)
            zip_source_free(source); // frees target too
    } else {
        zip_error_fini(&target->error);
        delete target;
    }
    zip_error_fini(&error);
    if (!zip) {
        ::close(own);
        return nullptr;
    }
    return new Archive{own, zip, {}};
}

namespace {

// zlib's own default: the highest level costs about twice the time for a few per cent less.
constexpr int DeflateLevel = 6;

// One member's bytes: length bytes of an open file from offset start, read by offset through a
// descriptor of the writer's own when the archive is written.
struct FileSource
{
    const std::function<bool()> *cancelled = nullptr;
    int fd = -1;
    qint64 start = 0;
    qint64 length = 0;
    qint64 done = 0;
    zip_error_t error;
};

zip_int64_t readSource(void *state, void *data, zip_uint64_t len, zip_source_cmd_t command)
{
    auto *source = static_cast<FileSource *>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        source->done = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // libzip asks for a few KiB at a time, so a stop is seen within a few KiB of the request.
        if (*source->cancelled && (*source->cancelled)()) {
            zip_error_set(&source->error, ZIP_ER_CANCELLED, 0);
            return -1;
        }
        // Stops at the length found when the file was added, or earlier where it has shrunk since.
        const size_t wanted = size_t(std::min<zip_uint64_t>(len, zip_uint64_t(source->length - source->done)));
        ssize_t n;
        do
            n = ::pread(source->fd, data, wanted, off_t(source->start + source->done));
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            zip_error_set(&source->error, ZIP_ER_READ, errno);
            return -1;
        }
        source->done += n;
        return n;
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto *stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &source->error);
        if (!stat)
            return -1;
        zip_stat_init(stat);
        stat->size = zip_uint64_t(source->length);
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, len);
    case ZIP_SOURCE_FREE:
        ::close(source->fd);
        zip_error_fini(&source->error);
        delete source;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// Adds what fd holds from its offset to its end under name; takes fd, which the source closes.
int addFrom(Archive *archive, const QString &name, int fd, qint64 maxBytes)
{
    struct stat info;
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || start < 0) {
        ::close(fd);
        return ZIP_ER_OPEN;
    }
    const qint64 length = qMax<qint64>(0, qint64(info.st_size) - start);
    if (length > maxBytes) {
        ::close(fd);
        return ZIP_ER_READ;
    }

    auto *state = new FileSource;
    state->cancelled = &archive->cancelled;
    state->fd = fd;
    state->start = start;
    state->length = length;
    zip_error_init(&state->error);
    zip_source_t *data = zip_source_function(archive->zip, readSource, state);
    if (!data) {
        ::close(fd);
        zip_error_fini(&state->error);
        delete state;
        return zip_error_code_zip(zip_get_error(archive->zip));
    }
    const zip_int64_t index = zip_file_add(archive->zip, name.toUtf8().constData(), data,
                                           ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(data);
        return zip_error_code_zip(zip_get_error(archive->zip));
    }
    const bool stored = isStored(name);
    if (zip_set_file_compression(archive->zip, zip_uint64_t(index), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 stored ? 0 : DeflateLevel) != 0
        || zip_file_set_mtime(archive->zip, zip_uint64_t(index), info.st_mtime, 0) != 0) {
        const int error = zip_error_code_zip(zip_get_error(archive->zip));
        zip_delete(archive->zip, zip_uint64_t(index));
        return error;
    }
    return 0;
}

} // namespace

int zipAdd(Archive *archive, const QString &name, const QString &sourcePath)
{
    if (!archive || name.isEmpty())
        return ZIP_ER_INVAL;
    // Non-blocking, so that a FIFO at the path is refused rather than waited on.
    const int fd = ::open(QFile::encodeName(sourcePath).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return ZIP_ER_OPEN;
    return addFrom(archive, name, fd, std::numeric_limits<qint64>::max());
}

int zipAddFile(Archive *archive, const QString &name, int fd, qint64 maxBytes)
{
    if (!archive || name.isEmpty() || maxBytes < 0)
        return ZIP_ER_INVAL;
    const int own = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return ZIP_ER_OPEN;
    return addFrom(archive, name, own, maxBytes);
}

int closeZip(Archive *archive, const std::function<bool()> &cancelled, QString *error)
{
    if (!archive)
        return ZIP_ER_INVAL;
    archive->cancelled = cancelled;

    int result = 0;
    if (zip_get_num_entries(archive->zip, 0) == 0) {
        // libzip removes an archive that ends up empty; an empty archive is still an archive.
        zip_discard(archive->zip);
        if (::ftruncate(archive->fd, 0) != 0
            || ::pwrite(archive->fd, EmptyArchive, sizeof EmptyArchive, 0) != ssize_t(sizeof EmptyArchive)) {
            result = ZIP_ER_WRITE;
            if (error)
                *error = QStringLiteral("Write error: ") + QString::fromLocal8Bit(std::strerror(errno));
        }
    } else if (zip_close(archive->zip) != 0) {
        result = zip_error_code_zip(zip_get_error(archive->zip));
        if (error)
            *error = QString::fromUtf8(zip_error_strerror(zip_get_error(archive->zip)));
        // Discarding frees the sources.
        zip_discard(archive->zip);
    }
    // What a failure wrote is no archive of the sources.
    if (result != 0 && ::ftruncate(archive->fd, 0) != 0)
        qWarning("the unfinished archive could not be emptied: %s", std::strerror(errno));
    ::close(archive->fd);
    delete archive;
    return result;
}

} // namespace zvzip
