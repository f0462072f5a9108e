#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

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

}  // namespace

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
