#pragma once

// The ZIP archive writer: create an archive, add files to it under a name, close it. Standard ZIP
// archives (PKWARE's format), written through libzip.
//
// createZip
//   Creates (or truncates) the archive file at path at once, with no password. Returns a handle,
//   or null when the file cannot be created.
//
// zipAdd
//   Adds the file at sourcePath to the archive under name, with the source's modification time.
//   The file's bytes are read by this call, so later changes to the source do not reach the
//   archive. Members are deflated, except when the name's extension is one of ".Z", ".zip",
//   ".zoo", ".arc", ".lzh", ".arj", ".gz" or ".tgz" (letter case ignored): those are stored, being
//   compressed already. Result: 0 on success; otherwise a libzip error number (ZIP_ER_*: 11 the
//   source cannot be opened, 5 it cannot be read, 18 a null handle or an empty name, ...) and the
//   archive is left as it was.
//
// zipAddFile
//   The same for a file that the caller has opened: adds what the descriptor fd reads from its
//   current offset to its end, with the modification time of the open file; fd is left open. A
//   source that yields more than maxBytes (below 2 GiB) is not added: 5, as for a read error. An
//   fd of -1 gives 11, as a source that cannot be opened does.
//
// closeZip
//   Writes the archive out and releases the handle, whatever the result (the handle must not be
//   used again). An archive without members is written as an empty ZIP (its end record alone).
//   Result: 0 on success, otherwise a libzip error number; a null handle gives 18.

#include <QString>

namespace zvzip {

struct Archive;

Archive *createZip(const QString &path);
int zipAdd(Archive *archive, const QString &name, const QString &sourcePath);
int zipAddFile(Archive *archive, const QString &name, int fd, qint64 maxBytes);
int closeZip(Archive *archive);

} // namespace zvzip
