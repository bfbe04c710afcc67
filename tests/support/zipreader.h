#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <zip.h>

// An archive read back with libzip: its members in the order they are stored.
struct ZipMember
{
    QString name;
    QByteArray bytes;
    int method = -1; // ZIP_CM_STORE, ZIP_CM_DEFLATE, ...
};

// False when the file is no readable ZIP archive.
inline bool readZip(const QString &path, QList<ZipMember> &members)
{
    members.clear();
    int error = 0;
    zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!zip)
        return false;
    bool ok = true;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; ok && i < count; ++i) {
        zip_stat_t stat;
        zip_file_t *file = nullptr;
        ok = zip_stat_index(zip, zip_uint64_t(i), 0, &stat) == 0
             && (file = zip_fopen_index(zip, zip_uint64_t(i), 0)) != nullptr;
        if (!ok)
            break;
        ZipMember member;
        member.name = QString::fromUtf8(stat.name);
        member.method = stat.comp_method;
        member.bytes.resize(int(stat.size));
        ok = zip_fread(file, member.bytes.data(), stat.size) == zip_int64_t(stat.size);
        zip_fclose(file);
        members.append(member);
    }
    zip_close(zip);
    return ok;
}
