// Stopping long work early. A render polls a cancellation flag between bands
// and leaves by throwing Cancelled, so that everything it holds (worker
// threads, a temporary output file) is released on the way out.
#pragma once

#include <terragram/terragram.hpp>

#include <atomic>
#include <exception>

namespace terragram {

// A stopped render throws terragram::Cancelled (terragram/terragram.hpp):
// deliberately not a std::runtime_error, as the work was not wrong, it was
// stopped, and whoever asked for that decides what comes next.

// The process-wide request: set from a signal handler while a command runs
// at an interactive prompt, cleared before the next command. Lock-free, so
// a signal handler may set it.
std::atomic<bool>& interruptionRequest();

// Throws Cancelled once `flag` (if any) is set.
inline void throwIfCancelled(const std::atomic<bool>* flag) {
  if (flag != nullptr && flag->load(std::memory_order_relaxed)) throw Cancelled();
}

}  // namespace terragram
