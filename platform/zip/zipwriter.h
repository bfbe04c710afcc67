#pragma once

// The ZIP archive writer: create an archive, add files to it under a name, close it. Standard ZIP
// archives (PKWARE's format), written through libzip.
//
// createZip
//   Starts an archive that closeZip writes into the file open at fd (a regular file opened for
//   writing). The writer works on a duplicate of fd, so fd stays the caller's, who may close it at
//   once; the writer never creates, renames or removes a file of its own, so whoever opened the file
//   knows every file the archive touches. Returns a handle, or null when fd is -1, not a regular
//   file or not open for writing.
//
// zipAdd
//   Adds the file at sourcePath to the archive under name, with the source's modification time.
//   The file is opened by this call (it must be a regular file) and its bytes are read when the
//   archive is written (closeZip), in blocks, so a source of any size costs little memory: a
//   source renamed or removed in between still gives the file that was opened. Members are
//   deflated at zlib's default level, except when the name's extension is one of ".Z", ".zip",
//   ".zoo", ".arc", ".lzh", ".arj", ".gz" or ".tgz" (letter case ignored): those are stored, being
//   compressed already. Result: 0 on success; otherwise a libzip error number (ZIP_ER_*: 11 the
//   source cannot be opened or is not a regular file, 18 a null handle or an empty name, ...) and
//   the archive is left as it was.
//
// zipAddFile
//   The same for a regular file that the caller has opened: adds what the descriptor fd holds from
//   its current offset to the end the file has now, with the modification time of the open file.
//   The writer reads through a duplicate of fd by offset, so fd (its offset too) stays the
//   caller's, who may close it at once: the bytes are still those of the file the caller opened.
//   A source that holds more than maxBytes is not added: 5, as for a read error. An fd of -1, or
//   one of something other than a regular file, gives 11, as a source that cannot be opened does.
//
// A source that changes before closeZip: the member holds at most the length it had when added
// (what is appended later is left out); one that has shrunk by then ends where the file now ends.
//
// closeZip
//   Reads the sources, writes the archive into its file from offset 0, cutting the file to the
//   archive's length, and releases the handle, whatever the result (the handle must not be used
//   again). An archive without members is written as an empty ZIP (its end record alone). Result: 0
//   on success, otherwise a libzip error number (5 a source could not be read) and the file is left
//   empty; a null handle gives 18. When cancelled is given, it is called on this thread before each
//   block (a few KiB) read from a source; once it gives true, writing ends there with 32
//   (cancelled), the file left empty as above. A failure's text, with the system's reason where
//   there is one ("Write error: No space left on device"), goes to error when given.

#include <QString>

#include <functional>

namespace zvzip {

struct Archive;

Archive *createZip(int fd);
int zipAdd(Archive *archive, const QString &name, const QString &sourcePath);
int zipAddFile(Archive *archive, const QString &name, int fd, qint64 maxBytes);
int closeZip(Archive *archive, const std::function<bool()> &cancelled = {}, QString *error = nullptr);

} // namespace zvzip
