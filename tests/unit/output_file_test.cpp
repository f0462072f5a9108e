/*
 * Checks how openOutput treats the name it is given: a regular file appears or changes only at
 * commit, while pipes, devices, standard output and writable files that cannot be replaced are
 * written in place. A typical test prepares a scratch directory, opens a sink, writes, commits or
 * drops it, and then compares contents, mode and the names left behind; that listing is how a
 * stray temporary file is noticed. The umask, the file size limit and descriptor 1 belong to the
 * whole process, so guard objects change them and put them back. Permission cases run without root
 * rights, in a forked child if need be.
 */
#include "image/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <png++/error.hpp>
#include <terragram/terragram.hpp>
#include <set>
#include <string>
#include <thread>

#include "../png_inspect.h"
#include "image/png_writer.h"
#include "image/temporary_files.h"
#include "map/palette.h"

namespace terragram {
namespace {

using test::readFile;

void writeText(ByteSink& sink, const std::string& text) {
  sink.write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// A scratch directory, removed with everything in it.
class OutputFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char dir_template[] = "/tmp/terragram-out-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override {
    // The chmod comes first because a test may leave a directory without write permission, as the
    // permissions test does with mode 0555, and rm could then not unlink its contents unless run
    // by root.
    const std::string command = "chmod -R u+rwx '" + dir_ + "' && rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Creates or truncates a file and gives it exactly this mode. The mode passed to open is cut
  // down by the umask and ignored for an existing file, so the closing chmod is what makes 0666
  // come out as 0666. A failed ASSERT leaves only this helper, not the calling test.
  void put(const std::string& name, const std::string& text, mode_t mode = 0644) {
    const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
  }

  // Lists one level only, without descending. A directory that cannot be opened gives the same
  // empty set as an empty one, so an empty result does not prove that the directory exists.
  std::set<std::string> entries(const std::string& sub = "") const {
    std::set<std::string> names;
    DIR* d = ::opendir((sub.empty() ? dir_ : path(sub)).c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
    return names;
  }

  mode_t modeOf(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

// Restores the process umask when it goes.
struct UmaskGuard {
  // umask returns the previous value as it sets the new one, so a single call both installs the
  // mask and saves what the destructor needs.
  explicit UmaskGuard(mode_t mask) : old(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old); }
  mode_t old;
};

TEST_F(OutputFileTest, NewFileGetsUmaskedMode) {
  // File names carry the mask in decimal: octal 022 is 18 and 077 is 63, hence new18.png and
  // new63.png below. The expected modes are 0644, 0600 and 0666.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    UmaskGuard guard(mask);
    const std::string name = path("new" + std::to_string(mask) + ".png");
    auto sink = openOutput(name);
    writeText(*sink, "fresh");
    sink->commit();
    EXPECT_EQ(readFile(name), "fresh");
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << "umask " << mask;
  }
  EXPECT_EQ(entries(), (std::set<std::string>{"new0.png", "new18.png", "new63.png"}));
}

TEST_F(OutputFileTest, ExistingFileIsReplacedAndKeepsItsMode) {
  for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
    put("map.png", "old contents", mode);
    auto sink = openOutput(path("map.png"));
    writeText(*sink, "new");
    sink->commit();
    EXPECT_EQ(readFile(path("map.png")), "new");
    EXPECT_EQ(modeOf("map.png"), mode);
    EXPECT_EQ(entries(), std::set<std::string>{"map.png"});
  }
}

TEST_F(OutputFileTest, NothingChangesUntilCommit) {
  put("map.png", "old contents");
  {
    auto sink = openOutput(path("map.png"));
    std::string big(300000, 'x');
    writeText(*sink, big);
    sink->flush();
    EXPECT_EQ(readFile(path("map.png")), "old contents");
  }  // dropped without commit
  EXPECT_EQ(readFile(path("map.png")), "old contents");
  { auto sink = openOutput(path("never.png")); }
  EXPECT_EQ(entries(), std::set<std::string>{"map.png"});
}

// Restores the file size limit when it goes.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit limit = old;
    // Only the soft limit is lowered. The untouched hard limit is what lets the destructor raise
    // it again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old); }
  rlimit old{};
};

TEST_F(OutputFileTest, FailedWriteLeavesTheOldFile) {
  put("map.png", "old contents");
  const std::string name = path("map.png");
  try {
    auto sink = openOutput(name);
    // Declared after the sink, the limit is lifted first when the exception unwinds, so the sink
    // is cleaned up under the old limit. Crossing it also raises SIGXFSZ, whose default action
    // ends the process; EFBIG is seen only while that signal is ignored or handled.
    FileSizeLimit limit(4096);
    const std::string big(200000, 'x');
    writeText(*sink, big);
    sink->commit();
    ADD_FAILURE() << "a write beyond the size limit succeeded";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), name + ": " + std::strerror(EFBIG));
  }
  EXPECT_EQ(readFile(name), "old contents");
  EXPECT_EQ(entries(), std::set<std::string>{"map.png"});
}

// A header libpng rejects: the image is never started, no file appears and
// an existing one survives.
TEST_F(OutputFileTest, RejectedImageLeavesNoFile) {
  put("old.png", "old contents");
  for (const char* name : {"zero.png", "old.png"}) {
    // The sink is already open when the PngWriter constructor throws, and it is dropped
    // uncommitted at the end of the round.
    auto sink = openOutput(path(name));
    EXPECT_THROW(PngWriter(*sink, 0, 0, genColorMap(Natural)), png::error);
  }
  EXPECT_EQ(readFile(path("old.png")), "old contents");
  EXPECT_EQ(entries(), std::set<std::string>{"old.png"});
}

// Each failing name reports what opening it directly reports.
TEST_F(OutputFileTest, ErrorsReadAsIfTheNameWereOpened) {
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  put("plain", "x");
  ASSERT_EQ(::symlink("loop", path("loop").c_str()), 0);
  ASSERT_EQ(::symlink("missing-dir/target", path("dangling-into-nothing").c_str()), 0);
  const std::string names[] = {path("nodir/o.png"), path("dir"), path("dir/"),
                               path("plain/o.png"), path("loop"), path("dangling-into-nothing"),
                               path("nodir/"),      ""};
  for (const auto& name : names) {
    // The expected text comes from a real open of the same name, not from a fixed table, so the
    // test follows whichever errno the system picks. The ASSERT ends the test if the name can be
    // opened after all.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_LT(fd, 0) << name << " opened";
    const std::string expected = name + ": " + std::strerror(errno);
    try {
      openOutput(name);
      ADD_FAILURE() << name << " accepted";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
  // The plain relative form of the classic message.
  try {
    openOutput("nodir-terragram-test/o.png");
    ADD_FAILURE() << "missing directory accepted";
  } catch (const FileError& e) {
    EXPECT_STREQ(e.what(), "nodir-terragram-test/o.png: No such file or directory");
  }
  EXPECT_EQ(entries(), (std::set<std::string>{"dir", "plain", "loop", "dangling-into-nothing"}));
  EXPECT_TRUE(entries("dir").empty());
}

TEST_F(OutputFileTest, NamedPipeIsWrittenInPlace) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a pipe for writing waits until it is opened for reading, so the reader needs its own
  // thread before openOutput is called. It sees the end of the data only once the writing end is
  // closed, which is why the sink's scope ends before the join.
  std::thread reader([&] { received = readFile(fifo); });
  std::string data;
  // 150000 bytes exceed the 65536 that a Linux pipe holds by default, so the writer depends on the
  // reader draining it meanwhile.
  for (int i = 0; i < 150000; ++i) data += static_cast<char>('a' + i % 26);
  {
    auto sink = openOutput(fifo);
    writeText(*sink, data.substr(0, 1000));
    writeText(*sink, data.substr(1000));
    sink->commit();
  }
  reader.join();
  EXPECT_TRUE(received == data);
  struct stat st {};
  // lstat looks at the name itself; a rename over the pipe would have left a regular file here.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(entries(), std::set<std::string>{"pipe"});
}

TEST_F(OutputFileTest, DeviceIsWrittenInPlace) {
  auto sink = openOutput("/dev/null");
  writeText(*sink, std::string(100000, 'z'));
  sink->commit();
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(OutputFileTest, SymlinkChainStaysAndItsTargetIsReplaced) {
  ASSERT_EQ(::mkdir(path("maps").c_str(), 0755), 0);
  put("maps/target.png", "old", 0640);
  ASSERT_EQ(::symlink("maps/target.png", path("link.png").c_str()), 0);
  // The first link is relative and counts from its own directory, this one is absolute and points
  // at the first, so resolving link2.png takes two steps and both forms.
  ASSERT_EQ(::symlink(path("link.png").c_str(), path("link2.png").c_str()), 0);
  auto sink = openOutput(path("link2.png"));
  writeText(*sink, "through the links");
  sink->commit();

  struct stat st {};
  for (const char* link : {"link.png", "link2.png"}) {
    ASSERT_EQ(::lstat(path(link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
  EXPECT_EQ(readFile(path("maps/target.png")), "through the links");
  EXPECT_EQ(modeOf("maps/target.png"), 0640u);
  EXPECT_EQ(entries("maps"), std::set<std::string>{"target.png"});

  // A dangling link: its target comes into being, the link stays a link.
  ASSERT_EQ(::symlink("maps/later.png", path("later-link").c_str()), 0);
  auto later = openOutput(path("later-link"));
  writeText(*later, "later");
  later->commit();
  EXPECT_EQ(readFile(path("maps/later.png")), "later");
  ASSERT_EQ(::lstat(path("later-link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Points standard output at a file while it lives.
struct StdoutRedirect {
  explicit StdoutRedirect(const std::string& target) {
    // Text that stdio has buffered must reach the real output before descriptor 1 is exchanged, or
    // it would end up in the target.
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutRedirect() {
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  int saved;
};

TEST_F(OutputFileTest, DashIsStandardOutput) {
  const std::string data(200000, 'q');
  {
    StdoutRedirect redirect(path("captured"));
    auto sink = openOutput("-");
    writeText(*sink, "head:");
    writeText(*sink, data);
    sink->commit();
  }
  EXPECT_TRUE(readFile(path("captured")) == "head:" + data);
  EXPECT_EQ(entries(), std::set<std::string>{"captured"});

  std::string message;
  {
    StdoutRedirect redirect("/dev/full");
    // Declared after the redirect, the sink is destroyed while descriptor 1 still leads to
    // /dev/full, which fails writes with ENOSPC. If no error is reported, message stays empty and
    // the comparison below fails.
    auto sink = openOutput("-");
    try {
      writeText(*sink, data);
      sink->commit();
    } catch (const FileError& e) {
      message = e.what();
    }
  }
  EXPECT_EQ(message, std::string("standard output: ") + std::strerror(ENOSPC));
}

// Runs check as an unprivileged user (root passes every permission test);
// returns what it returns, or a description of what went wrong.
std::string asUnprivileged(const std::function<std::string()>& check) {
  // Without root there is nothing to give up and the check runs in this process. Otherwise it runs
  // in a forked child, where changed variables and recorded test failures vanish at exit, so the
  // check must put everything worth knowing into the string it returns.
  if (::geteuid() != 0) return check();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string result = "cannot drop privileges";
    // The group goes first, because after setuid the process may no longer change it. The failure
    // text stays in result unless both calls succeed.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) result = check();
    ssize_t ignored = ::write(fds[1], result.data(), result.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buf[256];
  // End of file comes only because the parent has closed its own copy of the writing end. Reading
  // before waitpid matters too: a child with more text than the pipe holds would never get to
  // exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return result;
}

TEST_F(OutputFileTest, PermissionsDecideAsForAPlainOpen) {
  // mkdtemp creates the directory with mode 0700, which would keep the unprivileged child out.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(path("locked").c_str(), 0777), 0);
  put("locked/readonly.png", "old", 0444);
  put("locked/writable.png", "old", 0666);
  ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);

  const std::string result = asUnprivileged([this]() -> std::string {
    std::string report;
    try {
      // Mode 0444 denies writing to the owner as well, so the answer is the same whether root or
      // the current user made the file.
      openOutput(path("locked/readonly.png"));
      report += "readonly accepted;";
    } catch (const std::exception& e) {
      report += std::string(e.what()) + ";";
    }
    try {
      openOutput(path("locked/new.png"));
      report += "new file accepted;";
    } catch (const std::exception& e) {
      report += std::string(e.what()) + ";";
    }
    try {
      // Writable file, but no new name may appear beside it: written in place.
      auto sink = openOutput(path("locked/writable.png"));
      writeText(*sink, "in place");
      sink->commit();
      report += readFile(path("locked/writable.png")) + ";";
    } catch (const std::exception& e) {
      report += std::string(e.what()) + ";";
    }
    return report;
  });
  const std::string denied = std::strerror(EACCES);
  EXPECT_EQ(result, path("locked/readonly.png") + ": " + denied + ";" + path("locked/new.png") +
                        ": " + denied + ";in place;");
  EXPECT_EQ(readFile(path("locked/readonly.png")), "old");
  EXPECT_EQ(entries("locked"), (std::set<std::string>{"readonly.png", "writable.png"}));
}

// The temporary name must fit wherever the name itself fits: every name a
// plain open accepts is accepted, new or replacing, and no longer one.
TEST_F(OutputFileTest, NamesUpToTheLongestAllowedAreWritten) {
  const long nameMax = ::pathconf(dir_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(nameMax, 20);
  // With a limit of 255 the lengths are 235, 246, 254 and 255. At the last one, a temporary name
  // made by adding to the full name would no longer fit.
  for (long length : {nameMax - 20, nameMax - 9, nameMax - 1, nameMax}) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (existing ? " existing" : " new"));
      const std::string name(static_cast<std::size_t>(length), existing ? 'e' : 'n');
      if (existing) put(name, "old");
      auto sink = openOutput(path(name));
      writeText(*sink, "written");
      sink->commit();
      EXPECT_EQ(readFile(path(name)), "written");
      EXPECT_EQ(entries(), std::set<std::string>{name});
      // Clearing the name keeps the single-name listing true in the next round.
      ASSERT_EQ(::unlink(path(name).c_str()), 0);
    }
  }
  const std::string tooLong(static_cast<std::size_t>(nameMax + 1), 'x');
  try {
    openOutput(path(tooLong));
    ADD_FAILURE() << "a name longer than the system allows was accepted";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), path(tooLong) + ": " + std::strerror(ENAMETOOLONG));
  }
  EXPECT_TRUE(entries().empty());
}

// What a handler of a fatal signal does: every temporary file goes, files
// already in place stay, and the name of a committed file is not touched.
TEST_F(OutputFileTest, ListedTemporariesAreRemovedOnRequest) {
  put("old.png", "old contents");
  auto replacing = openOutput(path("old.png"));
  auto fresh = openOutput(path("new.png"));
  writeText(*replacing, "replacement");
  writeText(*fresh, "fresh");
  replacing->flush();
  fresh->flush();
  EXPECT_EQ(entries().size(), 3u);  // old.png and two temporary files
  removeListedTemporaries();
  EXPECT_EQ(entries(), std::set<std::string>{"old.png"});
  EXPECT_EQ(readFile(path("old.png")), "old contents");
  // Destroying the sinks after their temporary files are gone must not disturb old.png, which the
  // last listing of this test still expects.
  replacing.reset();
  fresh.reset();

  auto committed = openOutput(path("done.png"));
  writeText(*committed, "done");
  committed->commit();
  removeListedTemporaries();
  EXPECT_EQ(readFile(path("done.png")), "done");
  EXPECT_EQ(entries(), (std::set<std::string>{"done.png", "old.png"}));
}

// In a sticky directory (like /tmp) only the owner of a file or of the
// directory may rename over it. A writable file of someone else's is then
// written in place from the start, as a plain open would, instead of
// failing after all the work; one of one's own is still replaced.
TEST_F(OutputFileTest, StickyDirectoryFileOfAnotherUserIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  put("theirs.png", "old", 0666);
  put("mine.png", "old", 0644);
  // theirs.png stays with root, and its mode 0666 lets others write it; mine.png now belongs to
  // the user id that the child takes on.
  ASSERT_EQ(::chown(path("mine.png").c_str(), 65534, 65534), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path("theirs.png").c_str(), &before), 0);

  const std::string result = asUnprivileged([this]() -> std::string {
    std::string report;
    for (const char* name : {"theirs.png", "mine.png", "new.png"}) {
      try {
        auto sink = openOutput(path(name));
        writeText(*sink, std::string("by nobody: ") + name);
        sink->commit();
        report += readFile(path(name)) + ";";
      } catch (const std::exception& e) {
        report += std::string(e.what()) + ";";
      }
    }
    return report;
  });
  EXPECT_EQ(result, "by nobody: theirs.png;by nobody: mine.png;by nobody: new.png;");
  struct stat after {};
  ASSERT_EQ(::stat(path("theirs.png").c_str(), &after), 0);
  // A rename would have brought in another inode, owned by the child's user instead of root.
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, written in place
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(entries(), (std::set<std::string>{"theirs.png", "mine.png", "new.png"}));
}

}  // namespace
}  // namespace terragram
