// Writes that fail part-way: a file-size limit (`ulimit -f`, which fails a
// write with EFBIG just as a full disk fails it with ENOSPC; the signal it
// also sends, SIGXFSZ, must not end the run) and the full device. Each must end a scripted run with one clear message and status 1,
// leave no temporary file behind and leave an existing file untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_binary.h"
#include "scratch_dir.h"

namespace terragram::e2e {
namespace {

namespace fs = std::filesystem;
using testing::EndsWith;

class WriteFailure : public testing::Test {
 protected:
  // Runs the program as the unprivileged user "nobody" (uid 65534) through
  // setpriv. The build tree may lie where nobody cannot reach it (under
  // /root, say), so nobody runs a copy of the binary in a directory of its
  // own that everyone may enter.
  RunResult runAsNobody(const std::vector<std::string>& args) {
    const char* setpriv = "/usr/bin/setpriv";
    if (access(setpriv, X_OK) != 0) ADD_FAILURE() << "setpriv (util-linux) is missing";
    if (nobodysBinary_.empty()) {
      nobodysBinary_ = bin_.path("terragram");
      fs::copy_file(terragramBinary(), nobodysBinary_);
      fs::permissions(bin_.path(""), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    }
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                    nobodysBinary_};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(setpriv, all);
  }

  ScratchDir dir_;

 private:
  ScratchDir bin_;
  std::string nobodysBinary_;
};

// Commands that write a file; "@" stands for the output name. A shell
// line runs as terragram's command (and at its prompt), the others as
// terragram-export's arguments.
struct Writer {
  bool shell;
  const char* command;
  const char* extension = ".png";  // of the output's name
};

const Writer kWriters[] = {
    {true, "t @"},
    {true, "m @ -100 -10 25 64"},
    {true, "m3a @ 0 0 1e30 1"},
    {false, "heightmap @ -100 -10 25 64 --format f32"},
    {false, "heightmap @ -100 -10 25 300 --format png16"},
};

// Pyramid archives, whose names must say their format: PMTiles goes
// through the same output file as the others, MBTiles through SQLite's
// own writes.
const Writer kArchiveWriters[] = {
    {false, "pyramid @ -2000 -2000 4000 --zooms 0-3", ".pmtiles"},
    {false, "pyramid @ -2000 -2000 4000 --zooms 0-3", ".mbtiles"},
};

std::vector<Writer> everyWriter() {
  std::vector<Writer> all(std::begin(kWriters), std::end(kWriters));
  all.insert(all.end(), std::begin(kArchiveWriters), std::end(kArchiveWriters));
  return all;
}

std::string withName(const std::string& command, const std::string& name) {
  std::string line = command;
  line.replace(line.find('@'), 1, name);
  return line;
}

// The run of a writer into `name` ("''" is the empty name, as typed).
RunResult runWriter(const Writer& w, const std::string& name, const RunOptions& options = {}) {
  if (w.shell) return runTerragram({"-q", withName(w.command, name)}, "", options);
  std::vector<std::string> words;
  std::istringstream line(w.command);
  for (std::string word; line >> word;) words.push_back(word == "@" ? (name == "''" ? "" : name) : word);
  return runProgram(TERRAGRAM_EXPORT_BINARY, words, "", options);
}

std::string programOf(const Writer& w) { return w.shell ? "terragram: " : "terragram-export: "; }

TEST_F(WriteFailure, FileSizeLimitEndsTheRunAndKeepsTheOldFile) {
  const std::string old = "the previous contents";
  for (const Writer& writer : everyWriter()) {
    const std::string command = writer.command;
    const std::string whole = dir_.path(std::string("whole") + writer.extension);
    ASSERT_EQ(runWriter(writer, whole).exitStatus, 0) << command;
    const unsigned long fullSize = fs::file_size(whole);
    ASSERT_GT(fullSize, 200u) << command;
    fs::remove(whole);
    // Nothing fits, the header fits, most of the file fits.
    for (unsigned long limit : {0ul, 100ul, fullSize - 100}) {
      SCOPED_TRACE(command + writer.extension + ", limit " + std::to_string(limit));
      const std::string outName = std::string("out") + writer.extension;
      const std::string out = dir_.path(outName);
      dir_.write(outName, old);
      RunOptions options;
      options.fileSizeLimit = limit;
      RunResult r = writer.shell ? runTerragram({"-q", withName(command, out), "e not reached"},
                                                "", options)
                                 : runWriter(writer, out, options);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_THAT(r.err, EndsWith(programOf(writer) + out + ": File too large\n"));
      EXPECT_EQ(r.out.find("[e:"), std::string::npos);
      EXPECT_EQ(dir_.read(outName), old);
      EXPECT_EQ(dir_.entries(), std::set<std::string>{outName});
      if (!writer.shell) {
        fs::remove(out);  // the next writer's name may differ
        continue;
      }

      // At the prompt the same failure is reported and the loop goes on.
      r = runTerragram({"-q"}, withName(command, out) + "\ne next\n", options);
      EXPECT_EQ(r.exitStatus, 0);
      const std::string report = "Failed to read input. " + out + ": File too large\n";
      EXPECT_NE(r.out.find(report + "[e:next:]\n"), std::string::npos) << r.out;
      EXPECT_EQ(dir_.read("out.png"), old);
      EXPECT_EQ(dir_.entries(), std::set<std::string>{"out.png"});
    }
  }
}

TEST_F(WriteFailure, NewFileIsNotCreatedWhenTheLimitIsHit) {
  for (const Writer& writer : everyWriter()) {
    const std::string out = dir_.path(std::string("new") + writer.extension);
    RunOptions options;
    options.fileSizeLimit = 100;
    RunResult r = runWriter(writer, out, options);
    EXPECT_EQ(r.exitStatus, 1) << writer.command;
    EXPECT_TRUE(dir_.entries().empty()) << writer.command;
  }
}

bool isCharacterDevice(const char* p) {
  struct stat st {};
  return stat(p, &st) == 0 && S_ISCHR(st.st_mode);
}

TEST_F(WriteFailure, FullDeviceIsWrittenInPlaceAndReported) {
  ASSERT_TRUE(isCharacterDevice("/dev/full")) << "/dev/full has been replaced by a plain file";
  for (const Writer& writer : kWriters) {
    const std::string command = writer.command;
    RunResult r = runWriter(writer, "/dev/full");
    EXPECT_EQ(r.exitStatus, 1) << command;
    EXPECT_THAT(r.err, EndsWith(programOf(writer) + "/dev/full: No space left on device\n"))
        << command;
    // Renaming a finished temporary file over the name would have replaced
    // the device with a plain file.
    EXPECT_TRUE(isCharacterDevice("/dev/full")) << command;
  }
}

// Output names that cannot be written: the message names the file as the
// user gave it, with the system's reason, and nothing is left behind.
TEST_F(WriteFailure, UnwritableNamesAreReported) {
  dir_.write("file", "x");
  const std::string longName(300, 'n');
  struct Case {
    std::string token;  // as typed
    std::string name;   // as the message names it
    const char* reason;
  };
  const Case cases[] = {
      {dir_.path("nodir/out.png"), dir_.path("nodir/out.png"), "No such file or directory"},
      {"''", "", "No such file or directory"},
      {dir_.path(""), dir_.path(""), "Is a directory"},
      {dir_.path("."), dir_.path("."), "Is a directory"},
      {dir_.path("file/out.png"), dir_.path("file/out.png"), "Not a directory"},
      {dir_.path(longName), dir_.path(longName), "File name too long"},
  };
  for (const Writer& writer : kWriters) {
    const std::string command = writer.command;
    for (const Case& c : cases) {
      SCOPED_TRACE(withName(command, c.token));
      // terragram-export refuses a directory before it starts (status 2).
      if (!writer.shell && std::string(c.reason) == "Is a directory") continue;
      RunResult r = runWriter(writer, c.token);
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_THAT(r.err, EndsWith(programOf(writer) + c.name + ": " + c.reason + "\n"));
      EXPECT_EQ(dir_.entries(), std::set<std::string>{"file"});
      if (!writer.shell) continue;
      r = runTerragram({"-q"}, withName(command, c.token) + "\n");
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_THAT(r.out, EndsWith("Failed to read input. " + c.name + ": " + c.reason + "\n\n"));
      EXPECT_EQ(dir_.entries(), std::set<std::string>{"file"});
    }
  }
}

// Permissions mean nothing to root, who runs CI: then the program runs as
// the unprivileged user "nobody" (uid 65534) through setpriv.
TEST_F(WriteFailure, NoPermissionIsReported) {
  const bool root = geteuid() == 0;
  const auto run = [&](const std::string& line) {
    if (!root) return runTerragram({"-q", line});
    return runAsNobody({"-q", line});
  };
  ASSERT_EQ(run("e probe").out, "[e:probe:]\n");
  fs::permissions(dir_.path(""), fs::perms::all);
  fs::create_directory(dir_.path("locked"));
  fs::permissions(dir_.path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  dir_.write("readonly.png", "old");
  fs::permissions(dir_.path("readonly.png"), fs::perms::owner_read | fs::perms::group_read |
                                                 fs::perms::others_read);
  for (const Writer& writer : kWriters) {
    if (!writer.shell) continue;  // the program's own user: see runAsNobody
    const std::string command = writer.command;
    for (const std::string& name : {dir_.path("locked/out.png"), dir_.path("readonly.png")}) {
      RunResult r = run(withName(command, name));
      EXPECT_EQ(r.exitStatus, 1) << name;
      EXPECT_THAT(r.err, EndsWith("terragram: " + name + ": Permission denied\n"));
    }
    EXPECT_EQ(dir_.read("readonly.png"), "old");
    EXPECT_EQ(dir_.entries(), (std::set<std::string>{"locked", "readonly.png"}));
    EXPECT_TRUE(fs::is_empty(dir_.path("locked")));
  }
}

// In a sticky directory (mode 1777, like /tmp) a writable file of another
// user cannot be renamed over. The program sees that before it renders and
// writes the file in place, as a plain open would, instead of failing after
// all the work. Run as "nobody"; the files belong to root.
TEST_F(WriteFailure, StickyDirectoryFileOfAnotherUserIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
  fs::permissions(dir_.path(""), fs::perms::all | fs::perms::sticky_bit);
  for (const Writer& writer : kWriters) {
    if (!writer.shell) continue;
    const std::string command = writer.command;
    SCOPED_TRACE(command);
    dir_.write("theirs.png", "old");
    fs::permissions(dir_.path("theirs.png"), fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::group_write |
                                                 fs::perms::others_read | fs::perms::others_write);
    struct stat before {};
    ASSERT_EQ(stat(dir_.path("theirs.png").c_str(), &before), 0);
    const RunResult r = runAsNobody({"-q", withName(command, dir_.path("theirs.png"))});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(dir_.read("theirs.png").substr(0, 4), "\x89PNG");
    struct stat after {};
    ASSERT_EQ(stat(dir_.path("theirs.png").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(dir_.entries(), std::set<std::string>{"theirs.png"});
  }
}

// The kernel's fs.protected_symlinks: in a sticky directory that anyone
// may write to (/tmp), a link is followed only by its owner or when the
// directory is the link owner's. A plain open refuses another user's link
// there while the sysctl is on; the program resolves links itself, and
// refuses it whether the sysctl is on or not. The same link as the
// writer's own is followed, the target replaced and the link kept.
TEST_F(WriteFailure, AnotherUsersLinkInAStickyDirectoryIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  fs::permissions(dir_.path(""), fs::perms::all | fs::perms::sticky_bit);
  ScratchDir home;
  const std::string link = dir_.path("trap.png");
  for (const Writer& writer : kWriters) {
    const std::string command = writer.command;
    SCOPED_TRACE(command);
    home.write("precious", "mine");
    fs::remove(link);
    fs::create_symlink(home.path("precious"), link);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    RunResult r = runWriter(writer, link);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_THAT(r.err, EndsWith(programOf(writer) + link + ": Permission denied\n"));
    EXPECT_EQ(home.read("precious"), "mine");
    EXPECT_EQ(home.entries(), std::set<std::string>{"precious"});
    EXPECT_EQ(dir_.entries(), std::set<std::string>{"trap.png"});
    ASSERT_EQ(lchown(link.c_str(), 0, 0), 0);
    r = runWriter(writer, link);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(home.read("precious"), "mine");
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

}  // namespace
}  // namespace terragram::e2e
