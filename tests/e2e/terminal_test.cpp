// End-to-end tests of the program at a terminal: line editing, history kept
// across runs, Ctrl-C and Ctrl-D at the prompt, and the plain stream
// behaviour when only the input is a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "run_binary.h"
#include "terminal_session.h"

namespace terragram::e2e {
namespace {

namespace fs = std::filesystem;

// An xterm sends ESC [ D and ESC [ A for the cursor keys; Ctrl-C and Ctrl-D are the bytes 3 and 4.
constexpr const char* kLeft = "\x1b[D";
constexpr const char* kUp = "\x1b[A";
constexpr const char* kCtrlC = "\x03";
constexpr const char* kCtrlD = "\x04";

std::string repeat(const char* keys, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += keys;
  return s;
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets its own state directory (for the history) and working
// directory, removed afterwards.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "terragram-terminal-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    options.workingDirectory = dir.string();
    // The state directory is only named here, not created. EDITRC points at a file that does not
    // exist, so the tester's own key bindings cannot change the results, and a progress delay set
    // in the tester's environment is removed.
    options.env = {{"XDG_STATE_HOME", (dir / "state").string()},
                   {"TERM", "xterm"},
                   {"EDITRC", (dir / "no-editrc").string()},
                   {"TERRAGRAM_PROGRESS_DELAY_MS", std::nullopt}};
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path historyFile() const { return dir / "state" / "terragram" / "history"; }

  std::unique_ptr<TerminalSession> start(const std::vector<std::string>& args = {}) {
    // The options are read at this moment, so a test that changes them does so before calling
    // start().
    return std::make_unique<TerminalSession>(terragramBinary(), args, options);
  }

  // Ends the run with Ctrl-D at an empty prompt, as the end of input would.
  static void quit(TerminalSession& t) {
    // A failed ASSERT leaves only this function; the calling test carries on with its next line.
    ASSERT_TRUE(t.waitForEditor()) << t.output();
    t.type(kCtrlD);
    EXPECT_EQ(t.waitExit(), 0) << t.output();
  }

  fs::path dir;
  TerminalOptions options;
};

TEST_F(TerminalTest, EditsTheLineAndRecallsItFromHistoryAcrossRuns) {
  {
    auto t = start();
    ASSERT_TRUE(t->waitForEditor()) << t->output();
    // Three steps left from the end of "e hel" put the cursor before the h, so X makes it "e
    // Xhel"; \r is the Enter key.
    t->type("e hel" + repeat(kLeft, 3) + "X\r");
    ASSERT_TRUE(t->waitFor("[e:Xhel:]\r\n")) << t->output();
    ASSERT_TRUE(t->waitForEditor()) << t->output();
    t->type(std::string(kUp) + "\r");
    // The first answer is still in the collected output, so the second one shows only as a count
    // of 2.
    ASSERT_TRUE(t->waitFor("[e:Xhel:]\r\n", 2)) << t->output();
    quit(*t);
    EXPECT_TRUE(t->output().ends_with("> \r\n")) << "Ctrl-D writes the end-of-input newline";
  }
  EXPECT_EQ(contents(historyFile()), "e Xhel\n") << "a repeated line is kept once";
  struct stat st {};
  ASSERT_EQ(stat(historyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // This session's output starts empty and no command is typed into it before the Up key, so the
  // recalled line can only come from the history file.
  auto t = start();
  ASSERT_TRUE(t->waitForEditor()) << t->output();
  t->type(std::string(kUp) + "\r");
  ASSERT_TRUE(t->waitFor("[e:Xhel:]")) << t->output();
  quit(*t);
}

TEST_F(TerminalTest, EditingKeys) {
  struct Case {
    const char* name;
    std::string keys;
    const char* echo;
  };
  // The keys leave out Enter, which the loop adds. Some literals are split because a hex escape
  // takes every hex digit after it: "\x05d" would be a single escape, not Ctrl-E and d. For
  // Ctrl-A, "e bc" goes to its start, two steps right pass "e ", and the a gives "e abc". For
  // Ctrl-U, three steps left in "junk e u" stop before the e, and what lies to the left is
  // deleted.
  const Case cases[] = {
      {"Ctrl-A", "e bc\x01\x1b[C\x1b[Ca", "[e:abc:]"},
      {"Ctrl-E",
       "e ac\x01\x05"
       "d",
       "[e:acd:]"},
      {"Home (CSI H)", "e bc\x1b[H\x1b[C\x1b[Ca", "[e:abc:]"},
      {"Home (SS3 H)", "e bc\x1bOH\x1b[C\x1b[Ca", "[e:abc:]"},
      {"Home (CSI 1~)", "e bc\x1b[1~\x1b[C\x1b[Ca", "[e:abc:]"},
      {"End (CSI F)",
       "e ab\x01\x1b[F"
       "c",
       "[e:abc:]"},
      {"End (CSI 4~)",
       "e ab\x01\x1b[4~"
       "c",
       "[e:abc:]"},
      {"Right",
       "e ac\x1b[D\x1b[D\x1b[C"
       "b",
       "[e:abc:]"},
      {"Ctrl-K", "e ab junk" + repeat(kLeft, 5) + "\x0b", "[e:ab:]"},
      {"Ctrl-U", "junk e u" + repeat(kLeft, 3) + "\x15", "[e:u:]"},
      {"Ctrl-W", "e ab junk\x17", "[e:ab:]"},
      {"Backspace",
       "e abX\x7f"
       "c",
       "[e:abc:]"},
      {"Delete", "e aXbc\x1b[D\x1b[D\x1b[D\x1b[3~", "[e:abc:]"},
      {"Ctrl-D inside a line", "e aXbc\x1b[D\x1b[D\x1b[D\x04", "[e:abc:]"},
      {"Tab is typed, not completed", "e a\tb", "[e:a\tb:]"},
  };
  auto t = start();
  for (const Case& c : cases) {
    ASSERT_TRUE(t->waitForEditor()) << t->output();
    t->type(c.keys + "\r");
    // Several cases print [e:abc:] in the same session, so each waits for one more than the output
    // already holds. EXPECT lets the remaining cases run after a failure.
    EXPECT_TRUE(t->waitFor(std::string(c.echo) + "\r\n", occurrences(t->output(), c.echo) + 1))
        << c.name << "\n"
        << t->output();
  }
  quit(*t);
}

TEST_F(TerminalTest, CtrlCAbandonsTheLineAndTheRunGoesOn) {
  auto t = start();
  ASSERT_TRUE(t->waitForEditor()) << t->output();
  t->type("e abandoned");
  ASSERT_TRUE(t->waitFor("abandoned")) << t->output();
  t->type(kCtrlC);
  ASSERT_TRUE(t->waitFor("e abandoned^C\r\n")) << t->output();
  ASSERT_TRUE(t->waitForEditor()) << t->output();
  t->type("e ok\r");
  ASSERT_TRUE(t->waitFor("[e:ok:]")) << t->output();
  quit(*t);
  EXPECT_EQ(t->output().find("[e:abandoned"), std::string::npos) << t->output();
  EXPECT_EQ(contents(historyFile()), "e ok\n");
}

TEST_F(TerminalTest, QuietModeShowsNoPrompt) {
  auto t = start({"-q"});
  ASSERT_TRUE(t->waitForEditor()) << t->output();
  t->type("e hi\r");
  ASSERT_TRUE(t->waitFor("[e:hi:]\r\n")) << t->output();
  quit(*t);
  // Checked after the program has ended, so that a prompt written late would be in the output too.
  EXPECT_EQ(t->output().find("> "), std::string::npos) << t->output();
}

TEST_F(TerminalTest, QuitCommandEndsWithoutNewline) {
  auto t = start();
  ASSERT_TRUE(t->waitForEditor()) << t->output();
  t->type("e bye\r");
  ASSERT_TRUE(t->waitFor("[e:bye:]")) << t->output();
  ASSERT_TRUE(t->waitForEditor()) << t->output();
  t->type("q\r");
  EXPECT_EQ(t->waitExit(), 0) << t->output();
  EXPECT_TRUE(t->output().ends_with("[e:bye:]\r\n> q\r\n")) << t->output();
}

TEST_F(TerminalTest, UnwritableHistoryWarnsOnceAndTheSessionGoesOn) {
  // The temporary stream closes at the end of the statement, so the plain file is in place before
  // the program starts.
  std::ofstream(dir / "state") << "a file where the directory should be";
  auto t = start();
  for (const char* line : {"e one", "e two"}) {
    ASSERT_TRUE(t->waitForEditor()) << t->output();
    t->type(std::string(line) + "\r");
    ASSERT_TRUE(t->waitFor(std::string("[e:") + (line + 2) + ":]")) << t->output();
  }
  quit(*t);
  EXPECT_EQ(occurrences(t->output(), "terragram: cannot save the history in " +
                                         historyFile().string() + ": Not a directory\r\n"),
            1u)
      << t->output();
}

// Ten timing lines and nothing else: whole numbers, each ended by `eol`
// ("\r\n" as a terminal shows them).
bool tenTimingLines(std::string_view text, std::string_view eol) {
  for (int line = 0; line < 10; ++line) {
    const std::size_t end = text.find(eol);
    // An end at 0 is an empty line, which holds no number. For "12\r\n" the end is 2, and four
    // characters are then dropped.
    if (end == 0 || end == std::string_view::npos) return false;
    if (text.substr(0, end).find_first_not_of("0123456789") != std::string_view::npos) return false;
    text.remove_prefix(end + eol.size());
  }
  return text.empty();
}

TEST_F(TerminalTest, ProgressLineWhileAMapRendersErasedBeforeTheTimings) {
  // The delay is the test's only knob: without it a small map is too quick
  // to show anything.
  options.env.emplace_back("TERRAGRAM_PROGRESS_DELAY_MS", "0");
  auto t = start({"m map.png -2000 -2000 4000 256"});
  ASSERT_EQ(t->waitExit(), 0) << t->output();
  const std::string& out = t->output();
  const std::size_t shown = out.find("% of 256 rows, ");
  ASSERT_NE(shown, std::string::npos) << out;
  EXPECT_NE(out.find(" rows/s, ", shown), std::string::npos) << out;
  EXPECT_NE(out.find(" left\x1b[K", shown), std::string::npos) << out;
  // Searching from the end finds the last erase. Its four bytes, \r, ESC, [ and K, are skipped
  // below, so the rest must be the timings alone.
  const std::size_t erased = out.rfind("\r\x1b[K");
  ASSERT_NE(erased, std::string::npos) << out;
  EXPECT_LT(shown, erased);
  EXPECT_TRUE(tenTimingLines(std::string_view(out).substr(erased + 4), "\r\n")) << out;
  EXPECT_TRUE(fs::exists(dir / "map.png"));
}

TEST_F(TerminalTest, NoProgressLineWhenStandardErrorIsAPipe) {
  RunOptions pipe;
  pipe.workingDirectory = dir.string();
  // A delay of 0 brings the progress line out at a terminal, so its absence here is due to the
  // pipe.
  pipe.env = {{"TERRAGRAM_PROGRESS_DELAY_MS", "0"}};
  const RunResult r = runTerragram({"m map.png -2000 -2000 4000 256"}, "", pipe);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(tenTimingLines(r.err, "\n")) << r.err;
}

// With standard output redirected the prompt reads its input as a stream:
// the output is byte for byte that of a pipe, and no history is written.
TEST_F(TerminalTest, OutputNotATerminalKeepsTheStreamBehaviour) {
  options.stdoutPath = (dir / "out.txt").string();
  auto t = start();
  t->type("e hi\r");
  ASSERT_TRUE(t->waitFor("e hi")) << t->output();  // the terminal's own echo
  // No editor runs here, so the terminal itself handles Ctrl-D: on an empty line it reports the
  // end of input to the program's read.
  t->type(kCtrlD);
  EXPECT_EQ(t->waitExit(), 0) << t->output();
  EXPECT_EQ(contents(dir / "out.txt"), "> [e:hi:]\n> \n");
  EXPECT_FALSE(fs::exists(historyFile()));
}

}  // namespace
}  // namespace terragram::e2e
