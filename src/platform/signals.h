// What SIGINT, SIGTERM and SIGHUP do.
//
// Each ends the run as if it had killed the process outright (the parent
// sees the signal), but first removes the temporary file of any output being
// written, so that nothing is left behind and an existing file keeps its old
// contents, whatever the rendering threads are doing at that moment.
//
// While an interactive session on a terminal runs, SIGINT (Ctrl-C) instead
// asks the running command to stop (run/interruption.h); the command
// cleans up on its way out and the session goes on.
//
// A signal the program was started with ignored (nohup, a background job of
// a script) stays ignored.
#pragma once

namespace terragram {

// Installs the handlers, once.
void installTerminationHandlers();

// While one lives, SIGINT asks the running command to stop instead of
// ending the run.
class SigintInterrupts {
 public:
  SigintInterrupts();
  ~SigintInterrupts();
  SigintInterrupts(const SigintInterrupts&) = delete;
  SigintInterrupts& operator=(const SigintInterrupts&) = delete;
};

// For a server, which must stop in its own time (drain its connections,
// finish what it writes): SIGINT and SIGTERM are each turned into a byte
// on a pipe, which waitForStopSignal() reads, and SIGPIPE is ignored. A
// handler rather than a blocked mask: libraries may start threads with
// masks of their own, and a signal delivered to one of those must not end
// the process unannounced. Returns false (errno set) when no pipe can be
// made.
bool installStopHandlers();

// Blocks until SIGINT or SIGTERM arrives; returns it.
int waitForStopSignal();

}  // namespace terragram
