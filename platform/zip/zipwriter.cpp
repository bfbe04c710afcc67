#include "zipwriter.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QStringList>

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace zvzip {

struct Archive
{
    QString path;
    zip_t *zip = nullptr;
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
    return new Archive{path, zip};
}

namespace {

// Reads source to its end, at most maxBytes, and adds the bytes under name.
int addFrom(Archive *archive, const QString &name, QFile &source, qint64 maxBytes)
{
    QByteArray bytes;
    for (;;) {
        const QByteArray chunk = source.read(qMin<qint64>(1 << 16, maxBytes + 1 - bytes.size()));
        if (chunk.isEmpty())
            break;
        bytes += chunk;
        if (bytes.size() > maxBytes)
            return ZIP_ER_READ;
    }
    if (source.error() != QFileDevice::NoError)
        return ZIP_ER_READ;
    const QDateTime modified = source.fileTime(QFileDevice::FileModificationTime);
    source.close();

    // libzip frees the copy with the source, also when adding it fails; an empty file needs none.
    void *copy = nullptr;
    if (!bytes.isEmpty()) {
        copy = std::malloc(size_t(bytes.size()));
        if (!copy)
            return ZIP_ER_MEMORY;
        std::memcpy(copy, bytes.constData(), size_t(bytes.size()));
    }
    zip_source_t *data = zip_source_buffer(archive->zip, copy, zip_uint64_t(bytes.size()), copy ? 1 : 0);
    if (!data) {
        std::free(copy);
        return zip_error_code_zip(zip_get_error(archive->zip));
    }
    const zip_int64_t index = zip_file_add(archive->zip, name.toUtf8().constData(), data,
                                           ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(data);
        return zip_error_code_zip(zip_get_error(archive->zip));
    }
    const zip_int32_t method = isStored(name) ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    if (zip_set_file_compression(archive->zip, zip_uint64_t(index), method, 0) != 0
        || zip_file_set_mtime(archive->zip, zip_uint64_t(index), time_t(modified.toSecsSinceEpoch()), 0) != 0) {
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
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly))
        return ZIP_ER_OPEN;
    return addFrom(archive, name, source, std::numeric_limits<int>::max() - 1);
}

int zipAddFile(Archive *archive, const QString &name, int fd, qint64 maxBytes)
{
    if (!archive || name.isEmpty() || maxBytes < 0 || maxBytes >= std::numeric_limits<int>::max())
        return ZIP_ER_INVAL;
    QFile source;
    if (fd < 0 || !source.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return ZIP_ER_OPEN;
    return addFrom(archive, name, source, maxBytes);
}

int closeZip(Archive *archive)
{
    if (!archive)
        return ZIP_ER_INVAL;

    int result = 0;
    if (zip_get_num_entries(archive->zip, 0) == 0) {
        // libzip removes an archive that ends up empty; an empty archive is still an archive.
        zip_discard(archive->zip);
        QFile file(archive->path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(EmptyArchive, sizeof EmptyArchive) != qint64(sizeof EmptyArchive))
            result = ZIP_ER_WRITE;
    } else if (zip_close(archive->zip) != 0) {
        result = zip_error_code_zip(zip_get_error(archive->zip));
        zip_discard(archive->zip);
    }
    delete archive;
    return result;
}

} // namespace zvzip
