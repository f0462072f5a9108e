#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>

#include "run/interruption.h"
#include "image/temporary_files.h"
#include "terminal/progress.h"

namespace terragram {
namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

constinit std::atomic<bool> sigintInterrupts{false};

// Async-signal-safe work only.
extern "C" void onTerminationSignal(int sig) {
  if (sig == SIGINT && sigintInterrupts.load()) {
    interruptionRequest().store(true);
    return;
  }
  // The other termination signals stay blocked (sa_mask) until the process
  // is gone, so a second one cannot cut the cleanup short on this thread;
  // one handled on another thread at the same time removes the same files.
  removeListedTemporaries();
  eraseProgressLineForSignal();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, sig);
  sigprocmask(SIG_UNBLOCK, &self, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: the default action ends the process
}

int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] const ssize_t n = write(stopPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool installStopHandlers() {
  if (stopPipe[0] < 0 && pipe2(stopPipe, O_CLOEXEC) != 0) return false;
  struct sigaction stop {};
  stop.sa_handler = &onStopSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return true;
}

int waitForStopSignal() {
  char byte = 0;
  while (read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  return byte;
}

void installTerminationHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = &onTerminationSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kTerminationSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kTerminationSignals) {
    struct sigaction previous {};
    if (sigaction(sig, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

SigintInterrupts::SigintInterrupts() { sigintInterrupts.store(true); }

SigintInterrupts::~SigintInterrupts() { sigintInterrupts.store(false); }

}  // namespace terragram
