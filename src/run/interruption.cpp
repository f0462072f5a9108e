#include "run/interruption.h"

namespace terragram {
namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the request");

// Constant-initialised: no guard to take when a handler reaches it first.
constinit std::atomic<bool> request{false};

}  // namespace

std::atomic<bool>& interruptionRequest() { return request; }

const char* Cancelled::what() const noexcept { return "interrupted"; }

}  // namespace terragram
