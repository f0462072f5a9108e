// Temporary files that must not outlive the process. An output file is
// written under a short temporary name and renamed at the end; should a
// signal end the process meanwhile, its handler removes every file listed
// here before the process goes.
#pragma once

#include <signal.h>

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

}  // namespace terragram
