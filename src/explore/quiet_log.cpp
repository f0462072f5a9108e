/*
 * Counts events by kind and writes them to standard error through logLine(), holding each kind to
 * one line a second. note() does the counting and the limiting, and summary() reads the same
 * counters for a final report.
 */
#include "explore/quiet_log.h"

#include <cstdarg>
#include <cstdio>

namespace terragram::explore {
namespace {

// Indexed by Kind, so the order must follow the enum.
constexpr const char* kNames[QuietLog::kKinds] = {
    "bad request", "timed out", "too large", "URI too long", "header too large",
    "bad version", "connection refused", "connection fault"};

}  // namespace

void logLine(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "terragram-explore: %s\n", line);
}

void QuietLog::note(Kind kind, const std::string& detail) {
  PerKind& k = kinds_[kind];
  ++k.count;
  const auto now = std::chrono::steady_clock::now();
  // k.logged lets the first event through, whatever the clock reads.
  if (k.logged && now - k.last < std::chrono::seconds(1)) {
    ++k.unlogged;
    ++leftOut_;
    return;
  }
  // Only printable ASCII of the detail reaches the log.
  std::string clean = detail.substr(0, 200);
  for (char& c : clean) {
    // Where char is signed, bytes from 0x80 up are negative and fall under the first test.
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  if (k.unlogged > 0) {
    logLine("%s: %s (and %llu more in the last second)", kNames[kind], clean.c_str(),
            static_cast<unsigned long long>(k.unlogged));
  } else {
    logLine("%s: %s", kNames[kind], clean.c_str());
  }
  k.unlogged = 0;
  k.last = now;
  k.logged = true;
}

std::string QuietLog::summary() const {
  std::string out;
  for (int i = 0; i < kKinds; ++i) {
    if (!out.empty()) out += ", ";
    out += kNames[i];
    out += ' ';
    out += std::to_string(kinds_[i].count);
  }
  return out + "; " + std::to_string(leftOut_) + " log lines left out";
}

}  // namespace terragram::explore
