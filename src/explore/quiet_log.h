// Standard error for a server that hostile clients talk to: every refusal
// and connection fault is counted, but each kind writes at most one line a
// second, the line telling how many of that kind went unlogged before it.
// The counters go into the stop line. Used from the event-loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace terragram::explore {

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

class QuietLog {
 public:
  enum Kind { BadRequest, Timeout, TooLarge, UriTooLong, HeaderTooLarge, BadVersion,
              Refused, ConnectionFault, kKinds };

  // Counts one event of `kind`; logs "<detail>" unless one of this kind was
  // logged less than a second ago. `detail` is one line of plain text.
  void note(Kind kind, const std::string& detail);

  std::uint64_t count(Kind kind) const { return kinds_[kind].count; }
  // "bad request 3, timed out 0, ...; 5 lines left out"
  std::string summary() const;

 private:
  struct PerKind {
    std::uint64_t count = 0, unlogged = 0;
    std::chrono::steady_clock::time_point last{};
    bool logged = false;
  };
  PerKind kinds_[kKinds];
  std::uint64_t leftOut_ = 0;
};

}  // namespace terragram::explore
