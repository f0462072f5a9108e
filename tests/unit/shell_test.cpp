// Tests of the interactive loop's error handling, the program's fatal error
// path and the execute command's chain, with lines fed from a fake source.
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "run/interruption.h"
#include "input/conversions.h"

namespace terragram {
namespace {

using Strings = std::vector<std::string>;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Hands out prepared lines; std::nullopt stands for a read that fails
// without reaching the end of input. After the last line, input ends.
class FakeLines : public LineSource {
 public:
  explicit FakeLines(std::vector<std::optional<std::string>> lines) : lines_(std::move(lines)) {}
  bool readLine(std::string_view prompt, std::string& line) override {
    prompts += prompt;
    if (next_ == lines_.size()) {
      failed_ = ended_ = true;
      return false;
    }
    const std::optional<std::string>& l = lines_[next_++];
    if (!l) {
      failed_ = true;
      return false;
    }
    line = *l;
    return true;
  }
  bool good() override { return !failed_; }
  bool atEnd() override { return ended_; }
  void clear() override { failed_ = false; }
  int readError() override { return ended_ ? endError : 0; }
  bool interactive() override { return interactiveSource; }

  std::string prompts;
  int endError = 0;  // the input ends with this read error
  bool interactiveSource = false;

 private:
  std::vector<std::optional<std::string>> lines_;
  std::size_t next_ = 0;
  bool failed_ = false;
  bool ended_ = false;
};

void throwRuntime(Strings) { throw std::runtime_error("boom"); }
void throwLogic(Strings) { throw std::logic_error("bad"); }
void throwInt(Strings) { throw 42; }
void throwInterrupted(Strings) { throw Cancelled(); }

// The command table plus three commands that fail in different ways:
// "r" (runtime error), "u" (another standard exception), "n" (not one).
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    fillCommands();
    commands.insert("r", &runtimeFailure);
    commands.insert("u", &logicFailure);
    commands.insert("n", &otherFailure);
    commands.insert("i", &interruption);
    Continue = true;
  }
  void TearDown() override {
    for (const char* key : {"r", "u", "n", "i"}) commands.insert(key, nullptr);
    Continue = true;
  }

  // Runs the interactive loop over `lines`; returns standard output.
  std::string loop(std::vector<std::optional<std::string>> lines, bool* threw = nullptr,
                   bool interactive = false) {
    FakeLines source(std::move(lines));
    source.interactiveSource = interactive;
    CaptureStdout();
    bool caught = false;
    try {
      interactiveLoop(source, true);
    } catch (...) {
      caught = true;
    }
    if (threw != nullptr) *threw = caught;
    prompts = source.prompts;
    return GetCapturedStdout();
  }

  std::string prompts;
  functdata runtimeFailure{&throwRuntime, 0, "r"};
  functdata logicFailure{&throwLogic, 0, "u"};
  functdata otherFailure{&throwInt, 0, "n"};
  functdata interruption{&throwInterrupted, 0, "i"};
};

TEST_F(Shell, InteractiveLoopTable) {
  struct Case {
    std::vector<std::optional<std::string>> lines;
    std::string out;
    std::string prompts;
    bool threw;
  };
  const Case cases[] = {
      {{"e a"}, "[e:a:]\n\n", "> > ", false},
      {{"", "e a"}, "[e:a:]\n\n", "> > > ", false},  // an empty line dispatches nothing
      {{"r", "e a"}, "Failed to read input. boom\n[e:a:]\n\n", "> > > ", false},
      {{"q", "e a"}, "", "> ", false},  // quit: no newline, nothing more read
      {{"e a", std::nullopt, "e b"}, "[e:a:]\n[e:b:]\n\n", "> > > > ", false},
      {{"u", "e a"}, "Unknown error: bad\n", "> ", true},
      {{"n", "e a"}, "Unknown error\n", "> ", true},
  };
  for (const Case& c : cases) {
    Continue = true;
    bool threw = false;
    EXPECT_EQ(loop(c.lines, &threw), c.out) << c.out;
    EXPECT_EQ(prompts, c.prompts) << c.out;
    EXPECT_EQ(threw, c.threw) << c.out;
  }
}

// A command stopped by Ctrl-C at a terminal says so in one line and the
// session goes on; a request left from before does not stop the next one.
TEST_F(Shell, InterruptedCommandAtATerminalLeavesTheSessionRunning) {
  bool threw = false;
  interruptionRequest().store(true);
  EXPECT_EQ(loop({"i", "e a", "i"}, &threw, true),
            "\r\x1b[KInterrupted\n[e:a:]\n\r\x1b[KInterrupted\n\n");
  EXPECT_FALSE(threw);
  EXPECT_FALSE(interruptionRequest().load());
  interruptionRequest().store(false);
}

// Runs the whole program on `args` with `lines` as input (the fake source
// keeps the prompts to itself).
struct ProgramRun {
  std::string out, err;
  int status;
};

ProgramRun runShell(Strings args, std::vector<std::optional<std::string>> lines,
                    int endError = 0) {
  args.insert(args.begin(), "terragram");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  FakeLines source(std::move(lines));
  source.endError = endError;
  CaptureStdout();
  CaptureStderr();
  ProgramRun run;
  run.status = shellMain(static_cast<int>(args.size()), argv.data(), source);
  run.err = GetCapturedStderr();
  run.out = GetCapturedStdout();
  return run;
}

TEST_F(Shell, FatalErrorsEndTheRunWithStatusOne) {
  struct Case {
    Strings args;
    std::vector<std::optional<std::string>> lines;
    ProgramRun expected;
  };
  const Case cases[] = {
      // A scripted command's error ends the run at once, runtime errors too.
      {{"r", "e a"}, {"e b"}, {"", "terragram: boom\n", 1}},
      {{"-c", "e a", "u", "e b"}, {"e c"}, {"[e:a:]\n", "terragram: bad\n", 1}},
      {{"n"}, {}, {"", "terragram: unknown error\n", 1}},
      // In the loop only errors outside the runtime error family are fatal.
      {{}, {"r", "u", "e a"}, {"Failed to read input. boom\nUnknown error: bad\n",
                               "terragram: bad\n", 1}},
      {{"-q"}, {"n"}, {"Unknown error\n", "terragram: unknown error\n", 1}},
      {{"-q"}, {"r"}, {"Failed to read input. boom\n\n", "", 0}},
  };
  for (const Case& c : cases) {
    Continue = true;
    ProgramRun run = runShell(c.args, c.lines);
    EXPECT_EQ(run.out, c.expected.out);
    EXPECT_EQ(run.err, c.expected.err);
    EXPECT_EQ(run.status, c.expected.status);
  }
}

// Input that ends because it cannot be read is an error, not an end.
TEST_F(Shell, UnreadableInputEndsTheRunWithItsReason) {
  struct Case {
    int error;
    ProgramRun expected;
  };
  const Case cases[] = {
      {0, {"[e:a:]\n\n", "", 0}},
      {EISDIR, {"[e:a:]\n", "terragram: standard input: Is a directory\n", 1}},
      {EIO, {"[e:a:]\n", "terragram: standard input: Input/output error\n", 1}},
  };
  for (const Case& c : cases) {
    Continue = true;
    const ProgramRun run = runShell({"-q"}, {"e a"}, c.error);
    EXPECT_EQ(run.out, c.expected.out) << c.error;
    EXPECT_EQ(run.err, c.expected.err) << c.error;
    EXPECT_EQ(run.status, c.expected.status) << c.error;
  }
}

// The execute command read literally: drop the first token and run the rest
// as a command line, recursing when the target is the execute command again.
void nestedExecute(Strings inList) {
  inList.erase(inList.begin());
  const std::string word = inList[0];
  int len = 0;
  functdata* found = commands.longestPrefix(toLower(word), &len);
  if (found == nullptr) {
    std::cout << "Nothing found for " << toLower(word) << "\n";
    return;
  }
  if (inList.size() > static_cast<std::size_t>(found->argC)) {
    len = 0;
    if (found == commands.longestPrefix("x", &len)) {
      nestedExecute(inList);
    } else {
      (*found)(inList);
    }
    return;
  }
  std::cout << "Please specify all " << found->argC << " arguments for " << word
            << "\nTokens received (e notation): \n[";
  for (const std::string& t : inList) std::cout << t << ":";
  std::cout << "]\n";
}

// Every list of up to four tokens after the execute word gives what the
// recursive reading gives. ("t" is left out: with an argument it would write
// a file; "m" never gets its five arguments here.)
TEST_F(Shell, ExecuteChainMatchesTheNestedReading) {
  const Strings alphabet = {"x", "X", "xe", "e", "E", "a", "m", "zz", "q", "p", "h", ""};
  std::vector<Strings> lists;
  std::vector<Strings> frontier = {{"x"}};
  for (int length = 1; length <= 4; ++length) {
    std::vector<Strings> longer;
    for (const Strings& list : frontier) {
      for (const std::string& token : alphabet) {
        Strings l = list;
        l.push_back(token);
        longer.push_back(l);
      }
    }
    lists.insert(lists.end(), longer.begin(), longer.end());
    frontier = std::move(longer);
  }

  std::string iterative, nested;
  for (auto [handler, output] : {std::pair{&executeCommand, &iterative},
                                 std::pair{&nestedExecute, &nested}}) {
    CaptureStdout();
    for (const Strings& list : lists) {
      Continue = true;
      handler(list);
      std::cout << "|" << Continue << "\n";
    }
    *output = GetCapturedStdout();
  }
  EXPECT_EQ(iterative, nested);
  EXPECT_NE(iterative.find("Please specify all 1 arguments for X\n"), std::string::npos);
}

}  // namespace
}  // namespace terragram
