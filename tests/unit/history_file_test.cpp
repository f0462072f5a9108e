/*
 * Runs HistoryFile against real files in a temporary directory and checks both what load returns
 * and what is left on disk. append adds single lines, while load returns the newest ones and cuts
 * the file down to the limit. The tests cover permissions, trimming, appends from several threads
 * during trims, symbolic links and paths that cannot be used. A separate test sets environment
 * variables through ScopedEnvironment to check where the default path points.
 */
#include "terminal/history_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace terragram {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it afterwards.
class HistoryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so it needs a writable string, which then
    // holds the real name.
    std::string pattern = (fs::temp_directory_path() / "terragram-history-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Keeps only the permission bits; stat follows symbolic links, so a link would report its
  // target's mode.
  static unsigned mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  fs::path dir;
};

TEST_F(HistoryFileTest, AppendCreatesPrivateDirectoriesAndFile) {
  const fs::path path = dir / "state" / "terragram" / "history";
  HistoryFile file(path.string());
  EXPECT_TRUE(file.load().empty()) << "a missing file is an empty history";
  ASSERT_TRUE(file.append("e one"));
  // An empty line and one with a newline inside both report success but write nothing, so one
  // entry stays one line of the file.
  ASSERT_TRUE(file.append(""));
  ASSERT_TRUE(file.append("bad\nline"));
  ASSERT_TRUE(file.append("m out.png 0 0 10 8"));
  EXPECT_EQ(contents(path), "e one\nm out.png 0 0 10 8\n");
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(dir / "state"), 0700u);
  EXPECT_EQ(mode(dir / "state" / "terragram"), 0700u);
  EXPECT_EQ(HistoryFile(path.string()).load(),
            (std::vector<std::string>{"e one", "m out.png 0 0 10 8"}));
}

TEST_F(HistoryFileTest, LoadKeepsTheNewestLinesAndTrimsTheFile) {
  const fs::path path = dir / "history";
  {
    std::ofstream out(path);
    // Seven entries plus an empty line after the sixth. The empty line must not use up one of the
    // three places.
    for (int i = 1; i <= 7; ++i) out << "e " << i << "\n" << (i == 6 ? "\n" : "");
  }
  HistoryFile file(path.string(), 3);
  const std::vector<std::string> expected{"e 5", "e 6", "e 7"};
  EXPECT_EQ(file.load(), expected);
  EXPECT_EQ(contents(path), "e 5\ne 6\ne 7\n");
  // The file was created with default permissions; trimming leaves it private.
  EXPECT_EQ(mode(path), 0600u);
  // Loading a file already within the limit changes nothing.
  EXPECT_EQ(file.load(), expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "no temporary file left behind";
}

// Sessions keep appending while another one starts and trims the file:
// every line they add survives, whole and in its order.
TEST_F(HistoryFileTest, TrimmingLosesNoLineAppendedMeanwhile) {
  const fs::path path = dir / "history";
  constexpr std::size_t kLimit = 1000;
  // Both sessions together add 500 + 500 = 1000 lines, exactly the limit. Trimming can therefore
  // drop old lines only, and a missing new line means a lost append. Raising this count would
  // break that reasoning.
  constexpr int kPerSession = kLimit / 2;
  {
    std::ofstream out(path);
    for (std::size_t i = 0; i < kLimit + 200; ++i) out << "old " << i << '\n';
  }
  std::atomic<int> trims{0};
  std::atomic<int> sessionsDone{0};
  const auto session = [&](char name) {
    HistoryFile file(path.string(), kLimit);
    for (int i = 0; i < kPerSession; ++i) {
      EXPECT_TRUE(file.append(std::string("new ") + name + " " + std::to_string(i)));
      // Every few lines, let a trim happen, so that the two really overlap.
      if (i % 25 != 24) continue;
      // Waits until the main thread has finished another load. Once one session is done the other
      // stops waiting and runs through.
      const int seen = trims.load();
      while (trims.load() == seen && sessionsDone.load() == 0) std::this_thread::yield();
    }
    ++sessionsDone;
  };
  std::thread a(session, 'a');
  std::thread b(session, 'b');
  while (sessionsDone.load() < 2) {
    // A new object each time, like another session starting up. Its load trims while the two
    // threads append.
    HistoryFile(path.string(), kLimit).load();
    ++trims;
  }
  a.join();
  b.join();

  // The next number expected from each session.
  std::map<char, int> next{{'a', 0}, {'b', 0}};
  std::istringstream lines(contents(path));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("old ", 0) == 0) continue;
    // In "new a 12" the session's letter is at index 4, a space at 5 and the number from 6 on. A
    // torn or merged line fails here or at the number check.
    ASSERT_EQ(line.size() > 6 && line.rfind("new ", 0) == 0 && line[5] == ' ', true) << line;
    // Comparing with a running count catches lost, repeated and reordered lines alike.
    ASSERT_EQ(line.substr(6), std::to_string(next[line[4]]++)) << line;
  }
  EXPECT_EQ(next['a'], kPerSession);
  EXPECT_EQ(next['b'], kPerSession);
  // The first session to finish has waited 500 / 25 = 20 times, each time for a new trim, so a
  // count above 10 does not depend on timing.
  EXPECT_GT(trims.load(), 10);
}

// A history file that is a symbolic link (into a dotfiles repository, say)
// stays one: the trimmed lines and later ones reach its target.
TEST_F(HistoryFileTest, SymbolicLinkStaysALink) {
  fs::create_directory(dir / "dotfiles");
  const fs::path target = dir / "dotfiles" / "terragram-history";
  const fs::path link = dir / "history";
  {
    std::ofstream out(target);
    for (int i = 0; i < 30; ++i) out << "line " << i << '\n';
  }
  // A relative target is resolved from the link's own directory, not from the working directory.
  fs::create_symlink("dotfiles/terragram-history", link);
  HistoryFile file(link.string(), 10);
  EXPECT_EQ(file.load().size(), 10u);
  ASSERT_TRUE(file.append("after"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "dotfiles/terragram-history");
  std::string expected;
  for (int i = 20; i < 30; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(contents(target), expected + "after\n");
  // No temporary file may stay beside the target either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "dotfiles"), fs::directory_iterator()), 1);
}

TEST_F(HistoryFileTest, AppendFailsWhenADirectoryCannotBeMade) {
  // A regular file stands where a directory is needed. The temporary stream closes at the end of
  // the statement, so the file is complete before append runs.
  std::ofstream(dir / "plain") << "x";
  HistoryFile file((dir / "plain" / "terragram" / "history").string());
  EXPECT_FALSE(file.append("e x"));
}

TEST_F(HistoryFileTest, EmptyPathKeepsNoFile) {
  HistoryFile file("");
  EXPECT_TRUE(file.append("e x"));
  EXPECT_TRUE(file.load().empty());
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnvironment {
 public:
  // Records the old value before changing it; nullopt stands for an unset variable, which differs
  // from an empty one.
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }
  // Undoes the changes newest first, so a variable set twice ends with its original value: going
  // 1, 2, 3 saves 1 and 2, then restores 2 and finally 1.
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DefaultHistoryPath, FollowsTheXdgStateDirectory) {
  struct Case {
    std::optional<std::string> state, home;
    const char* path;
  };
  // Only an absolute state directory is used; unset, empty and relative values all fall back to
  // .local/state under the home directory.
  const Case cases[] = {
      {"/var/state", "/home/u", "/var/state/terragram/history"},
      {std::nullopt, "/home/u", "/home/u/.local/state/terragram/history"},
      {"", "/home/u", "/home/u/.local/state/terragram/history"},
      {"relative/dir", "/home/u", "/home/u/.local/state/terragram/history"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each case is undone before the next begins.
    ScopedEnvironment env;
    env.set("XDG_STATE_HOME", c.state);
    env.set("HOME", c.home);
    EXPECT_EQ(defaultHistoryPath(), c.path) << c.state.value_or("(unset)");
  }
}

}  // namespace
}  // namespace terragram
