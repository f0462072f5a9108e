/*
 * Checks the wording of the progress line, the format of its durations, when the reporter writes
 * to its stream, and how its delay is read from the environment. The reporter tests pass in time
 * points offset from a fixed start, so nothing sleeps and the rates are exact. Output collects in
 * the fixture's string stream, which is emptied between steps so that each expectation sees only
 * what was written since.
 */
#include "terminal/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace terragram {
namespace {

using std::chrono::milliseconds;

// Percentages round down, so 999 of 1000 is still 99%. Counts beyond the total are clamped before
// the rate is taken: 1200 of 1000 in 4 s gives 250 rows/s, not 300. For 4096 of 16384 in 64 s, the
// 12288 rows left at 64 rows/s take 192 s, or 3m12s.
TEST(ProgressText, PercentRateAndTimeLeft) {
  struct Case {
    std::uint64_t done, total;
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, 100, 0.0, "  0% of 100 rows"},
      {0, 100, 3.0, "  0% of 100 rows"},  // no rate yet, so no estimate
      {5, 100, 0.0, "  5% of 100 rows"},
      {42, 100, 2.0, " 42% of 100 rows, 21 rows/s, 3s left"},
      {999, 1000, 1.0, " 99% of 1000 rows, 999 rows/s, 1s left"},
      {1000, 1000, 4.0, "100% of 1000 rows, 250 rows/s, 0s left"},
      {1200, 1000, 4.0, "100% of 1000 rows, 250 rows/s, 0s left"},
      {4096, 16384, 64.0, " 25% of 16384 rows, 64 rows/s, 3m12s left"},
      {0, 0, 1.0, "100% of 0 rows"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progressText(c.done, c.total, c.seconds), c.text)
        << c.done << "/" << c.total << " in " << c.seconds << "s";
  }  EXPECT_EQ(progressText(42, 100, 2.0, "tiles"), " 42% of 100 tiles, 21 tiles/s, 3s left");
}

// Rounding comes before the split into units, so 59.5 becomes 60 and prints as 1m00s. From one
// hour on the seconds are dropped, and huge finite values stop at 99h59m, while infinity gives 0s.
TEST(ProgressText, DurationsRoundUpToWholeSeconds) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0s"},
      {-5.0, "0s"},
      {0.2, "1s"},
      {59.0, "59s"},
      {59.5, "1m00s"},
      {125.0, "2m05s"},
      {3599.0, "59m59s"},
      {3600.0, "1h00m"},
      {3725.0, "1h02m"},
      {1e30, "99h59m"},
      {std::numeric_limits<double>::infinity(), "0s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(durationText(seconds), text) << seconds;
}

class ProgressReporterTest : public ::testing::Test {
 protected:
  using Clock = ProgressReporter::Clock;
  static ProgressOptions enabled() { return {true, milliseconds(1000), milliseconds(250)}; }
  const Clock::time_point t0 = Clock::now();
  std::ostringstream out;
};

TEST_F(ProgressReporterTest, QuietBeforeTheDelayThenThrottled) {
  ProgressReporter progress(100, enabled(), out, t0);
  progress.advance(10, t0 + milliseconds(999));
  EXPECT_EQ(out.str(), "");
  progress.advance(10, t0 + milliseconds(1000));
  EXPECT_EQ(out.str(), "\r 20% of 100 rows, 20 rows/s, 4s left\x1b[K");
  out.str("");
  progress.advance(10, t0 + milliseconds(1249));  // within the update interval
  EXPECT_EQ(out.str(), "");
  // The interval counts from the line written at 1000 ms and its end is inclusive. Rows from the
  // silent calls still count: 40 rows in 1.25 s is 32 rows/s, and the 60 left round up from 1.875
  // s to 2 s.
  progress.advance(10, t0 + milliseconds(1250));
  EXPECT_EQ(out.str(), "\r 40% of 100 rows, 32 rows/s, 2s left\x1b[K");
  out.str("");
  progress.finish();
  EXPECT_EQ(out.str(), "\r\x1b[K");
  out.str("");
  progress.advance(10, t0 + milliseconds(5000));
  progress.finish();
  EXPECT_EQ(out.str(), "") << "nothing after finish";
}

TEST_F(ProgressReporterTest, DisabledWritesNothing) {
  ProgressOptions options = enabled();
  options.enabled = false;
  {
    ProgressReporter progress(100, options, out, t0);
    // Far past the delay, so only the disabled flag can explain the silence.
    progress.advance(50, t0 + milliseconds(5000));
    progress.finish();
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(ProgressReporterTest, QuickWorkLeavesNoTrace) {
  {
    ProgressReporter progress(100, enabled(), out, t0);
    progress.advance(99, t0 + milliseconds(500));
    progress.advance(1, t0 + milliseconds(2000));  // the last rows show no line
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(ProgressReporterTest, DestructorErasesALineLeftShown) {
  {
    ProgressReporter progress(100, {true, milliseconds(0), milliseconds(250)}, out, t0);
    progress.advance(1, t0 + milliseconds(100));
    ASSERT_NE(out.str(), "");
    // Leaves only the destructor's output for the check after the scope.
    out.str("");
  }  // as when an error leaves the render
  EXPECT_EQ(out.str(), "\r\x1b[K");
}

TEST(ProgressOptions, DelayFromTheEnvironment) {
  const char* saved = std::getenv("TERRAGRAM_PROGRESS_DELAY_MS");
  // Copied because setenv may invalidate the pointer from getenv; afterwards the pointer only
  // tells whether the variable was set.
  const std::string restore = saved ? saved : "";
  const std::pair<const char*, long> cases[] = {
      {"0", 0}, {"250", 250}, {"", 1000}, {"-5", 1000}, {"12x", 1000}, {"abc", 1000},
  };
  for (const auto& [value, ms] : cases) {
    setenv("TERRAGRAM_PROGRESS_DELAY_MS", value, 1);
    EXPECT_EQ(progressOptionsForStderr().delay.count(), ms) << '"' << value << '"';
  }
  if (saved) {
    setenv("TERRAGRAM_PROGRESS_DELAY_MS", restore.c_str(), 1);
  } else {
    unsetenv("TERRAGRAM_PROGRESS_DELAY_MS");
  }
}

}  // namespace
}  // namespace terragram
