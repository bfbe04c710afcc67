#include "zipwriter.h"

#include <QFile>
#include <QStringList>

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zvzip {

struct Archive
{
    QString path;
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

} // namespace

Archive *createZip(const QString &path)
{
    // libzip only touches the disk on close; create the file now so that a path that cannot be
    // written fails here.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return nullptr;
    file.close();

    int error = 0;
    zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip)
        return nullptr;
    return new Archive{path, zip, {}};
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
        QFile file(archive->path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(EmptyArchive, sizeof EmptyArchive) != qint64(sizeof EmptyArchive)) {
            result = ZIP_ER_WRITE;
            if (error)
                *error = QStringLiteral("Write error: ") + file.errorString();
        }
    } else if (zip_close(archive->zip) != 0) {
        result = zip_error_code_zip(zip_get_error(archive->zip));
        if (error)
            *error = QString::fromUtf8(zip_error_strerror(zip_get_error(archive->zip)));
        // A failed close has already dropped its temporary file; discarding frees the sources.
        zip_discard(archive->zip);
        // The sources are read only now; what createZip left there is no archive of them.
        QFile::remove(archive->path);
    }
    delete archive;
    return result;
}

} // namespace zvzip
