#pragma once

#include <QString>
#include <QStringList>

// The files the update-log uploader makes in a folder (the working directory, often the user's
// home), kept in a record of the service's own: one file per folder, named after the folder's
// device and inode, in $XDG_CACHE_HOME/zv_service/uploads (mode 0700, used only as a real folder
// of the user's that no one else may write to). Each entry holds a name and the identity of the
// file made under it (device, inode and, where the file system keeps one, birth time), so that a
// later run removes what a killed one left there and nothing else: a file of the same name that is
// not the very file recorded is the user's, whatever its name. A lost record only leaves files
// behind. All members are thread-safe: the record is read and rewritten whole under a lock.
class LeftoverRecord final
{
public:
    explicit LeftoverRecord(const QString &folder);

    // Records the file open at fd as folder/name; false, with the reason in error, when the record
    // cannot be kept, in which case a file made here could not be told apart later.
    bool add(const QString &name, int fd, QString *error = nullptr);
    // Forgets the entry of folder/name for the file open at fd, which is not there (any more).
    void forget(const QString &name, int fd);
    // Removes folder/name when it is a file the record holds under that name: a regular file of
    // the user's, still the one recorded; a link is never followed. True when a file was removed.
    bool remove(const QString &name);
    // Removes every recorded file that is still there and empties the record; gives the paths removed.
    QStringList removeAll();

private:
    QString m_folder;
    QString m_recordName; // empty when the folder cannot be examined
};
