// A self-updating progress line on a terminal for long renders: percentage
// of rows done, rows per second and the time left, rewritten in place a few
// times a second and erased when the work is done, so that whatever is
// written next starts on a clean line.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>

namespace terragram {

struct ProgressOptions {
  bool enabled = false;                     // the stream is a terminal
  std::chrono::milliseconds delay{1000};    // quick work shows nothing
  std::chrono::milliseconds interval{250};  // at most one update per interval
  const char* unit = "rows";                // what is counted
};

// Enabled when standard error is a terminal. TERRAGRAM_PROGRESS_DELAY_MS
// (milliseconds, a whole number) replaces the one-second delay; the tests
// use it to see the line on small maps.
ProgressOptions progressOptionsForStderr();

// The text of one progress line, e.g. " 42% of 16384 rows, 1234 rows/s, 8s left".
std::string progressText(std::uint64_t done, std::uint64_t total, double seconds,
                         const char* unit = "rows");

// "8s", "2m05s", "1h02m".
std::string durationText(double seconds);

// Erases the progress line shown on standard error, if there is one.
// Async-signal-safe: for a handler that ends the process mid-render, so that
// the shell's next prompt starts on a clean line.
void eraseProgressLineForSignal();

class ProgressReporter {
 public:
  using Clock = std::chrono::steady_clock;

  // The work is `total` rows, starting now (or at `start`).
  ProgressReporter(std::uint64_t total, const ProgressOptions& options, std::ostream& out,
                   Clock::time_point start = Clock::now());
  // Erases the line, also when an error ends the work early.
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // `rows` more rows are done. Safe to call from several threads.
  void advance(std::uint64_t rows, Clock::time_point now = Clock::now());
  // Erases the line if one is shown; later calls to advance() show nothing.
  void finish();

 private:
  void erase();

  std::mutex mutex_;
  const std::uint64_t total_;
  const ProgressOptions options_;
  std::ostream& out_;
  const Clock::time_point start_;
  Clock::time_point nextUpdate_;
  std::uint64_t done_ = 0;
  bool shown_ = false;
  bool finished_ = false;
};

}  // namespace terragram
