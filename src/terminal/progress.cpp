/*
 * Formats and times a one-line progress display. The worker calls that count finished rows go
 * through one mutex, and a call redraws the line only when the display is enabled, the next update
 * is due and work remains. Finishing, which the destructor also does, wipes the line. An atomic
 * flag shared across the process records whether standard error holds a line, so that a signal
 * handler can wipe it without taking the mutex.
 */
#include "terminal/progress.h"

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>

namespace terragram {
namespace {

constexpr const char* kClearToEnd = "\x1b[K";

// A line is on standard error right now (std::cerr is unbuffered, so what
// was written is there).
constinit std::atomic<bool> lineOnStderr{false};

std::chrono::milliseconds delayFromEnvironment(std::chrono::milliseconds fallback) {
  const char* value = std::getenv("TERRAGRAM_PROGRESS_DELAY_MS");
  // strtoull skips leading spaces and accepts a sign, so "-5" would wrap to a huge number;
  // requiring a digit first keeps the fallback for such values.
  if (value == nullptr || *value < '0' || *value > '9') return fallback;
  char* end = nullptr;
  const unsigned long long ms = std::strtoull(value, &end, 10);
  if (*end != '\0') return fallback;
  // A number too big for strtoull comes back as its largest value, and the cap turns that into one
  // day as well.
  return std::chrono::milliseconds(std::min<unsigned long long>(ms, 86'400'000));
}

// `n` in decimal, padded on the left to `width` with `fill`.
std::string padded(long long n, std::size_t width, char fill) {
  std::string digits = std::to_string(n);
  if (digits.size() < width) digits.insert(0, width - digits.size(), fill);
  return digits;
}

}  // namespace

void eraseProgressLineForSignal() {
  if (!lineOnStderr.load()) return;
  // The handler may interrupt code that is about to read errno, so a failing write must not change
  // it.
  const int savedErrno = errno;
  static constexpr char kErase[] = "\r\x1b[K";
  if (::write(STDERR_FILENO, kErase, sizeof kErase - 1) < 0) {
    // Nothing better to do on the way out.
  }
  errno = savedErrno;
}

ProgressOptions progressOptionsForStderr() {
  ProgressOptions options;
  options.enabled = isatty(STDERR_FILENO) == 1;
  options.delay = delayFromEnvironment(options.delay);
  return options;
}

std::string durationText(double seconds) {
  // NaN, infinity, zero and negatives give "0s". Rounding up shows 0.2 as "1s", and the cap keeps
  // the longest text at "99h59m".
  const long long s = std::isfinite(seconds) && seconds > 0
                          ? static_cast<long long>(std::ceil(std::min(seconds, 359'999.0)))
                          : 0;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m" + padded(s % 60, 2, '0') + "s";
  return std::to_string(s / 3600) + "h" + padded(s / 60 % 60, 2, '0') + "m";
}

std::string progressText(std::uint64_t done, std::uint64_t total, double seconds,
                         const char* unit) {
  done = std::min(done, total);
  // Division rounds down, so 199 of 200 rows is 99% and 100% appears only when everything is done.
  const std::uint64_t percent = total == 0 ? 100 : done * 100 / total;
  std::string text =
      padded(static_cast<long long>(percent), 3, ' ') + "% of " + std::to_string(total) + " " + unit;
  // With no rows or no elapsed time there is no usable rate to divide by. Otherwise 50 of 200 rows
  // in 10 seconds gives 5 rows/s and 150 / 5 = "30s left".
  if (done == 0 || !(seconds > 0)) return text;
  const double rate = static_cast<double>(done) / seconds;
  text += ", " + std::to_string(std::llround(rate)) + " " + unit + "/s, " +
          durationText(static_cast<double>(total - done) / rate) + " left";
  return text;
}

ProgressReporter::ProgressReporter(std::uint64_t total, const ProgressOptions& options,
                                   std::ostream& out, Clock::time_point start)
    : total_(total),
      options_(options),
      out_(out),
      start_(start),
      nextUpdate_(start + options.delay) {}

ProgressReporter::~ProgressReporter() { finish(); }

void ProgressReporter::advance(std::uint64_t rows, Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  done_ += rows;
  // The last rows need no line: finish() follows at once.
  if (!options_.enabled || finished_ || now < nextUpdate_ || done_ >= total_) return;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // Marked before it is written: a signal that comes as soon as the line
  // shows must find it marked.
  if (&out_ == &std::cerr) lineOnStderr.store(true);
  out_ << '\r' << progressText(done_, total_, seconds, options_.unit) << kClearToEnd << std::flush;
  shown_ = true;
  nextUpdate_ = now + options_.interval;
}

void ProgressReporter::finish() {
  const std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  erase();
}

// The caller holds mutex_. A second call finds shown_ false and writes nothing, so finish()
// followed by the destructor is harmless.
void ProgressReporter::erase() {
  if (!shown_) return;
  out_ << '\r' << kClearToEnd << std::flush;
  // Cleared only after the erase is flushed: a signal in between wipes an empty line again, which
  // does no harm.
  if (&out_ == &std::cerr) lineOnStderr.store(false);
  shown_ = false;
}

}  // namespace terragram
