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
// closeZip
//   Writes the archive out and releases the handle, whatever the result (the handle must not be
//   used again). An archive without members is written as an empty ZIP (its end record alone).
//   Result: 0 on success, otherwise a libzip error number; a null handle gives 18.

#include <QString>

namespace zvzip {

struct Archive;

Archive *createZip(const QString &path);
int zipAdd(Archive *archive, const QString &name, const QString &sourcePath);
int closeZip(Archive *archive);

} // namespace zvzip
