// openOutput: where an image goes, by the name the user gave.
//
//   "-"                 standard output.
//   a regular file, or a name that does not exist yet:
//                       written safely. The bytes go to a new temporary file
//                       with a short name (".tg" and six characters) in the
//                       same directory, which commit() flushes, syncs,
//                       closes and renames over the name. Until then, and for
//                       good if anything fails or the sink is dropped without
//                       commit(), the old file is untouched and the temporary
//                       file is removed; a signal handler that ends the
//                       process removes it too (temporary_files.h). A new
//                       file gets 0666 less the umask, an existing one keeps
//                       its mode.
//                       Where the file may be written but not replaced (a
//                       writable file of another user in a sticky directory
//                       such as /tmp, or in a directory we may not add to),
//                       it is truncated and written in place at once, as a
//                       plain open would.
//   a symbolic link:    its final target is written safely; the link stays.
//                       A link that the kernel's fs.protected_symlinks
//                       forbids following (another user's link in a sticky
//                       world-writable directory such as /tmp, unless the
//                       directory is theirs) is refused with EACCES, as a
//                       plain open refuses it with the protection on, and
//                       whether it is on or not.
//   anything else that exists (a named pipe, /dev/null, a terminal):
//                       opened and truncated in place, as a plain open would.
//
// Every failure raises terragram::FileError with the user's name and the system's
// text, as if the name had been opened directly ("nodir/o.png: No such file
// or directory", "dir: Is a directory").
#pragma once

#include <memory>
#include <string>

#include "image/byte_sink.h"

namespace terragram {

std::unique_ptr<ByteSink> openOutput(const std::string& name);

// The same for a name that always means a file: "-" is a file called "-".
std::unique_ptr<ByteSink> openOutputFile(const std::string& name);

// Makes a file size limit (`ulimit -f`) fail writes with EFBIG instead of
// ending the process with SIGXFSZ, so that the writer reports it and
// removes its temporary file. Every output above does this; a writer
// that opens its files itself (SQLite's) calls it first.
void ignoreFileSizeSignal();

}  // namespace terragram
