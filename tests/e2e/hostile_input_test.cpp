// Hostile input through the real binary: windows at the ends of the float
// range and beyond (where sums overflow to infinity and samples become NaN),
// numbers that are not numbers, sizes that make no sense, and a hundred
// thousand lines in one run. Nothing may crash, hang or trip a sanitizer;
// maps must stay valid and bit-identical whatever the kernel and threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "png_reading.h"
#include "run_binary.h"
#include "scratch_dir.h"

namespace terragram::e2e {
namespace {

RunOptions workingIn(const ScratchDir& dir) {
  RunOptions options;
  options.workingDirectory = dir.path("");
  return options;
}

struct Window {
  const char* xmin;
  const char* ymin;
  const char* width;
};

const Window kExtremeWindows[] = {
    {"1e30", "1e30", "1"},                   // samples coincide: 1e30 + 1 == 1e30
    {"-1e30", "1e30", "1e30"},
    {"3e38", "-3e38", "1e38"},
    {"3e38", "3e38", "3e38"},                // the far edge overflows to +inf
    {"-3e38", "-3e38", "-3e38"},             // ... and to -inf
    {"3.4028235e38", "0", "3.4028235e38"},  // the largest float, twice
    {"0", "0", "-3e38"},
    {"0", "0", "0"},                         // every sample on the origin
    {"1e-45", "-1e-45", "1e-45"},            // subnormal steps
    {"-100", "-10", "1e-40"},
};

// Runs one map to standard output with the given environment.
RunResult renderToStdout(const std::string& word, const Window& w, const std::string& tileSize,
                         std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  RunOptions options;
  options.env = std::move(env);
  return runTerragram(
      {"-q", word + " - " + w.xmin + " " + w.ymin + " " + w.width + " " + tileSize}, "", options);
}

TEST(HostileInput, ExtremeWindowsGiveValidIdenticalMaps) {
  for (const Window& w : kExtremeWindows) {
    for (const std::string word : {"m", "ma"}) {
      SCOPED_TRACE(word + " - " + w.xmin + " " + w.ymin + " " + w.width);
      // Several bands, a width that is no multiple of any vector size.
      const RunResult reference =
          renderToStdout(word, w, "77", {{"TERRAGRAM_THREADS", "1"}, {"TERRAGRAM_SIMD", "scalar"}});
      ASSERT_EQ(reference.exitStatus, 0) << reference.err;
      const DecodedPng png = decodePng(reference.out);
      EXPECT_EQ(png.width, 77u);
      EXPECT_EQ(png.height, 77u);
      const RunResult fast =
          renderToStdout(word, w, "77", {{"TERRAGRAM_THREADS", "2"}, {"TERRAGRAM_SIMD", std::nullopt}});
      EXPECT_EQ(fast.exitStatus, 0);
      EXPECT_TRUE(fast.out == reference.out) << "the kernels or threads disagree";
    }
  }
}

TEST(HostileInput, NumbersThatAreNotNumbersAreRejected) {
  struct Case {
    const char* line;
    const char* message;
  };
  const Case cases[] = {
      {"m o.png inf 0 10 8", "\"inf\" is not a f"},
      {"m o.png 0 nan 10 8", "\"nan\" is not a f"},
      {"m o.png 0 0 -inf 8", "\"-inf\" is not a f"},
      {"m o.png 0 0 infinity 8", "\"infinity\" is not a f"},
      {"m o.png 1e39 0 10 8", "\"1e39\" is not a f"},
      {"m o.png 0 -1e39 10 8", "\"-1e39\" is not a f"},
      {"m o.png '' 0 10 8", "\"\" is not a f"},
      {"m o.png 0 0 10 -1", "\"-1\" is not a t"},
      {"m o.png 0 0 10 ' -8'", "\" -8\" is not a t"},
      {"m o.png 0 0 10 65536", "\"65536\" is not a t"},
      {"m o.png 0 0 10 inf", "\"inf\" is not a t"},
      {"m o.png 0 0 10 nan", "\"nan\" is not a t"},
  };
  ScratchDir dir;
  const RunOptions options = workingIn(dir);
  std::string in, expected;
  for (const Case& c : cases) {
    in += std::string(c.line) + "\n";
    expected += std::string("Failed to read input. ") + c.message + "\n";
  }
  RunResult r = runTerragram({"-q"}, in, options);
  EXPECT_EQ(r.out, expected + "\n");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(HostileInput, ZeroSizeIsAnErrorAndLeavesNoFile) {
  ScratchDir dir;
  const RunOptions options = workingIn(dir);
  for (const std::string size : {"0", "00", "0x10", "+0"}) {
    RunResult r = runTerragram({"-q", "m o.png 0 0 10 " + size}, "", options);
    EXPECT_EQ(r.exitStatus, 1) << size;
    EXPECT_EQ(r.err.rfind("terragram: ", 0), 0u) << r.err;
    EXPECT_TRUE(dir.entries().empty()) << size;
  }
}

TEST(HostileInput, HundredThousandLinesInOneRun) {
  struct Line {
    const char* in;
    const char* out;
  };
  const Line cycle[] = {
      {"e i", "[e:i:]\n"},
      {"zebra", "Nothing found for zebra\n"},
      {"", ""},
      {"x", "Please specify all 1 arguments for x\narguments recieved: [x:]\n"},
      {"m o.png 0 0 0 x", "Failed to read input. \"x\" is not a t\n"},
      {"m o.png 0 0 x 1", "Failed to read input. \"x\" is not a f\n"},
      {"p zz", "0;Nothing found for zz\n"},
      {"x x x m", "Please specify all 5 arguments for m\nTokens received (e notation): \n[m:]\n"},
  };
  std::string in, expected;
  for (int i = 0; i < 100000; ++i) {
    const Line& l = cycle[i % std::size(cycle)];
    in += std::string(l.in) + "\n";
    expected += l.out;
  }
  ScratchDir dir;
  const RunOptions options = workingIn(dir);
  RunResult r = runTerragram({"-q"}, in, options);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(r.out == expected + "\n") << "output differs";
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace terragram::e2e
