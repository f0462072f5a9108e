// Temporary files that must not outlive the process. An output file is
// written under a short temporary name and renamed at the end; should a
// signal end the process meanwhile, its handler removes every file listed
// here before the process goes. TemporaryFile is the one way the programs
// make such a file; scratch data that never needs a name goes to
// openUnnamedScratch.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace terragram {

// Longest temporary name that can be listed, terminating zero excluded.
inline constexpr int kTemporaryNameMax = 31;

// Lists `name` in the directory `dirFd` (both must stay valid until
// unlisted). Returns a handle for unlistTemporary, or -1 when the list is
// full (the file then just isn't removed by a signal) or the name too long.
int listTemporary(int dirFd, const char* name);

// Takes a file off the list: it was renamed, or removed by its owner.
void unlistTemporary(int handle);

// Removes every listed file. Async-signal-safe: meant for signal handlers.
void removeListedTemporaries();

// Holds off, on the calling thread and for its lifetime, the signals whose
// handlers remove the listed files (SIGINT, SIGTERM, SIGHUP). Create a file
// and list it under one (or list a name, then create it), so that a
// handler finds either no file or a listed one, never a file left
// unlisted, and never removes a name that turned out to be someone else's.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked();
  ~TerminationSignalsBlocked();
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// A new file in a directory under a fresh short name (".tg" and six letters
// or digits, so that it fits wherever the user's name does), listed for the
// signal handlers from before it exists until it is gone. Dropped without
// renameOver(), it is removed.
class TemporaryFile {
 public:
  // Creates the file in `directory` with `mode` less the umask, open for
  // reading and writing. Throws terragram::FileError naming `reportAs`.
  TemporaryFile(const std::string& directory, mode_t mode, const std::string& reportAs);
  // The same in a directory already open (O_PATH will do); takes `dirFd`.
  TemporaryFile(int dirFd, const std::string& directory, mode_t mode, const std::string& reportAs);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  // directory/name, for libraries that open files by name (libtiff, SQLite).
  const std::string& path() const { return path_; }

  // Syncs the data to the disk (so that a crash leaves either the old file
  // or the whole new one), closes the file and renames it over `target`, a
  // name in the same directory. Throws FileError naming `reportAs`.
  void renameOver(const std::string& target);

 private:
  void create(mode_t mode);

  int dirFd_ = -1;
  int fd_ = -1;
  std::string name_, path_, reportAs_;
  int listing_ = -1;
  bool renamed_ = false;
};

// An unnamed file in `directory` for scratch data, open for reading and
// writing: no name is left however the process ends. Throws FileError
// naming `reportAs`.
int openUnnamedScratch(const std::string& directory, const std::string& reportAs);

// The directory part of a path, as the system reads it: "." for a bare
// name, "/" for a name at the root.
std::string directoryOf(const std::string& path);

}  // namespace terragram
