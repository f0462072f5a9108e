#include "terminal/history_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace terragram {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it afterwards.
class HistoryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
    for (int i = 1; i <= 7; ++i) out << "e " << i << "\n" << (i == 6 ? "\n" : "");
  }
  HistoryFile file(path.string(), 3);
  const std::vector<std::string> expected{"e 5", "e 6", "e 7"};
  EXPECT_EQ(file.load(), expected);
  EXPECT_EQ(contents(path), "e 5\ne 6\ne 7\n");
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(file.load(), expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "no temporary file left behind";
}

TEST_F(HistoryFileTest, AppendFailsWhenADirectoryCannotBeMade) {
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
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }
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
  const Case cases[] = {
      {"/var/state", "/home/u", "/var/state/terragram/history"},
      {std::nullopt, "/home/u", "/home/u/.local/state/terragram/history"},
      {"", "/home/u", "/home/u/.local/state/terragram/history"},
      {"relative/dir", "/home/u", "/home/u/.local/state/terragram/history"},
  };
  for (const Case& c : cases) {
    ScopedEnvironment env;
    env.set("XDG_STATE_HOME", c.state);
    env.set("HOME", c.home);
    EXPECT_EQ(defaultHistoryPath(), c.path) << c.state.value_or("(unset)");
  }
}

}  // namespace
}  // namespace terragram
