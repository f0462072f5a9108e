#include "image/temporary_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace terragram {
namespace {

// A handful of outputs may be open at once (a map, a colour test, a future
// server's renders); more simply go unlisted.
constexpr int kSlots = 32;

enum SlotState : int { kFree, kFilling, kListed };

struct Slot {
  std::atomic<int> state{kFree};
  int dirFd = -1;
  char name[kTemporaryNameMax + 1] = {};
};

static_assert(std::atomic<int>::is_always_lock_free, "read from signal handlers");

constinit Slot slots[kSlots];

}  // namespace

int listTemporary(int dirFd, const char* name) {
  if (std::strlen(name) > static_cast<std::size_t>(kTemporaryNameMax)) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    slots[i].dirFd = dirFd;
    std::strcpy(slots[i].name, name);
    // Release: a handler that sees kListed sees the name whole.
    slots[i].state.store(kListed, std::memory_order_release);
    return i;
  }
  return -1;
}

void unlistTemporary(int handle) {
  if (handle < 0 || handle >= kSlots) return;
  slots[handle].state.store(kFree, std::memory_order_release);
}

void removeListedTemporaries() {
  const int savedErrno = errno;
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) != kListed) continue;
    ::unlinkat(slot.dirFd, slot.name, 0);
  }
  errno = savedErrno;
}

TerminationSignalsBlocked::TerminationSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

TerminationSignalsBlocked::~TerminationSignalsBlocked() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace terragram
