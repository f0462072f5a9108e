// Output that cannot be written must never look like success: standard
// output that is a closed pipe, a full device (/dev/full) or a closed
// descriptor ends the run with status 1 and one line on standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "run_binary.h"
#include "scratch_dir.h"

namespace terragram::e2e {
namespace {

using Strings = std::vector<std::string>;

enum class Stdout { ClosedPipe, FullDevice, Closed };

struct BrokenStdout {
  Stdout kind;
  const char* name;
  const char* reason;  // the system's text in the message
};

const BrokenStdout kBrokenOutputs[] = {
    {Stdout::ClosedPipe, "ClosedPipe", "Broken pipe"},
    {Stdout::FullDevice, "FullDevice", "No space left on device"},
    {Stdout::Closed, "Closed", "Bad file descriptor"},
};

RunResult runWithStdout(Stdout kind, const Strings& args, const std::string& in) {
  RunOptions options;
  switch (kind) {
    case Stdout::ClosedPipe:
      options.stdoutClosedPipe = true;
      return runTerragram(args, in, options);
    case Stdout::FullDevice:
      options.stdoutPath = "/dev/full";
      return runTerragram(args, in, options);
    case Stdout::Closed: {
      Strings shArgs{"-c", "exec \"$0\" \"$@\" >&-", terragramBinary()};
      shArgs.insert(shArgs.end(), args.begin(), args.end());
      return runProgram("/bin/sh", shArgs, in, options);
    }
  }
  return {};
}

struct WritingRun {
  const char* what;
  Strings args;
  std::string in;
};

// Every run writes something to standard output.
const WritingRun kWritingRuns[] = {
    {"echo at the prompt", {}, "e hi\n"},
    {"quiet echo", {"-q"}, "e hi\n"},
    {"scripted echo", {"e a"}, ""},
    {"scripted echo, then more", {"e a", "e b", "h"}, ""},
    {"usage text", {"-h"}, ""},
    {"version", {"-V"}, ""},
    {"long probe listing", {"-q"}, "pl\n"},
    {"map to standard output", {"m - -100 -10 25 64"}, ""},
    {"map to standard output at the prompt", {"-q"}, "m - -100 -10 25 64\ne after\n"},
    {"only the prompt, then quit", {}, "q\n"},
    {"only the newline at the end of input", {"-q"}, ""},
    {"a message far larger than any buffer", {"-q"}, "e " + std::string(1 << 20, 'a') + "\n"},
    {"many lines after the failure", {"-q"}, [] {
       std::string in;
       for (int i = 0; i < 1000; ++i) in += "e " + std::to_string(i) + "\n";
       return in;
     }()},
};

class BrokenStandardOutput : public testing::TestWithParam<BrokenStdout> {};

// A program that renames a file over /dev/full leaves a regular file there,
// and every later test of a full device would pass or fail for nothing.
bool fullDeviceIsADevice() {
  struct stat st {};
  return stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode);
}

TEST_P(BrokenStandardOutput, EndsTheRunWithFailure) {
  const BrokenStdout& broken = GetParam();
  if (broken.kind == Stdout::FullDevice) {
    ASSERT_TRUE(fullDeviceIsADevice()) << "/dev/full has been replaced by a plain file";
  }
  for (const WritingRun& run : kWritingRuns) {
    RunResult r = runWithStdout(broken.kind, run.args, run.in);
    EXPECT_EQ(r.signal, 0) << run.what;
    EXPECT_EQ(r.exitStatus, 1) << run.what;
    EXPECT_EQ(r.err, std::string("terragram: standard output: ") + broken.reason + "\n")
        << run.what;
  }
}

// The colour test prints its table and then writes its swatch: the file is
// still written whole, and the message gives the reason standard output
// failed, not whatever the file's creation left in errno.
TEST_P(BrokenStandardOutput, FilesAreStillWrittenWhole) {
  ScratchDir dir;
  ASSERT_EQ(runTerragram({"-q", "t " + dir.path("reference.png")}).exitStatus, 0);
  RunResult r = runWithStdout(GetParam().kind, {"-q", "t " + dir.path("swatch.png")}, "");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, std::string("terragram: standard output: ") + GetParam().reason + "\n");
  EXPECT_EQ(dir.read("swatch.png"), dir.read("reference.png"));
}

TEST_P(BrokenStandardOutput, RunThatWritesNothingSucceeds) {
  RunResult r = runWithStdout(GetParam().kind, {"-q"}, "q\n");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, BrokenStandardOutput, testing::ValuesIn(kBrokenOutputs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace terragram::e2e
