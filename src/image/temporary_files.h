// Temporary files that must not outlive the process. An output file is
// written under a short temporary name and renamed at the end; should a
// signal end the process meanwhile, its handler removes every file listed
// here before the process goes.
#pragma once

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

}  // namespace terragram
