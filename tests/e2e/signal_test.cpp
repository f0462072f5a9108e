// End-to-end tests of what SIGINT, SIGTERM and SIGHUP do to a run that is
// writing a map: the temporary file goes, an existing file keeps its bytes,
// and the run ends as a killed process; at an interactive prompt Ctrl-C
// stops only the command. Waits are for events (a temporary file showing,
// output arriving) with generous limits, never for fixed times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "run_binary.h"
#include "scratch_dir.h"
#include "terminal_session.h"

namespace terragram::e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(120);
constexpr const char* kBigMap = " -2000 -2000 4000 4096";

// A program that writes a big file, and how it is told the name and the
// number of threads.
struct Writer {
  const char* label;
  const char* binary;
  std::vector<std::string> (*args)(const std::string& name, const std::string& threads);
  // Every signal on one and two threads; otherwise SIGTERM on two threads.
  // The handlers are the same code for every writer: what differs is where
  // each writer's temporary files are, which one signal shows.
  bool everySignal;
};

const Writer kWriters[] = {
    {"map command", TERRAGRAM_BINARY,
     [](const std::string& name, const std::string&) {
       return std::vector<std::string>{"-q", "m " + name + kBigMap};
     },
     true},
    {"heightmap f32", TERRAGRAM_EXPORT_BINARY,
     [](const std::string& name, const std::string& threads) {
       return std::vector<std::string>{"heightmap", name,    "-2000",     "-2000",  "4000",
                                       "4096",      "--format", "f32", "--threads", threads};
     },
     false},
    // A TIFF is put together in a temporary file of TMPDIR first.
    {"heightmap tiff", TERRAGRAM_EXPORT_BINARY,
     [](const std::string& name, const std::string& threads) {
       return std::vector<std::string>{"heightmap", name,     "-2000",      "-2000",  "4000",
                                       "4096",      "--format", "tiff", "--threads", threads};
     },
     false},
};

// The terragram binary (or another writer) as a child whose standard input
// is empty and whose output goes to /dev/null (or, for `pipeOutput`, to a
// pipe we read), with TMPDIR set to `tmpdir` if given. The termination
// signals start with their default actions, as from a terminal, whatever
// the test runner inherited.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& threads, bool pipeOutput,
        int ignoredSignal = 0, const char* binary = terragramBinary(),
        const std::string& tmpdir = {}) {
    int fds[2] = {-1, -1};
    if (pipeOutput && ::pipe(fds) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, sig == ignoredSignal ? SIG_IGN : SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(pipeOutput ? fds[1] : null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::setenv("TERRAGRAM_THREADS", threads.c_str(), 1);
      if (!tmpdir.empty()) ::setenv("TMPDIR", tmpdir.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(binary)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pipeOutput) {
      ::close(fds[1]);
      out_ = fds[0];
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void signal(int sig) const { ::kill(pid_, sig); }

  // True once the child has written to its output pipe.
  bool waitForOutput() const {
    pollfd p{out_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) == 1;
  }

  // The wait status, or -1 if the child ran past the limit (then killed).
  int wait() {
    const Clock::time_point deadline = Clock::now() + kPatience;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

bool isTemporary(const std::string& name) { return name.rfind(".tg", 0) == 0; }

// Waits until a temporary file shows in `dir`: the map is being written.
bool waitForTemporary(const ScratchDir& dir) {
  const Clock::time_point deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    for (const std::string& name : dir.entries()) {
      if (isTemporary(name)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

struct Target {
  const char* label;
  bool existing;  // the name holds a file before the run
  bool toStandardOutput;
};

constexpr Target kTargets[] = {
    {"new file", false, false},
    {"existing file", true, false},
    {"standard output", false, true},
};

// Every termination signal, on one and on two rendering threads, into a
// new name, over an existing file and to standard output, for the map
// command, and SIGTERM on two threads for the heightmap export (whose temporary files all go to the
// scratch directory, so that none may stay).
TEST(Signals, EndTheRunLeavingNothingBehind) {
  const std::string old = "old contents, not a map";
  for (const Writer& writer : kWriters) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const char* threads : {"1", "2"}) {
      if (!writer.everySignal && (sig != SIGTERM || threads[0] != '2')) continue;
      for (const Target& target : kTargets) {
        SCOPED_TRACE(std::string(writer.label) + ", " + strsignal(sig) + ", " + threads +
                     " thread(s), " + target.label);
        ScratchDir dir;
        if (target.existing) dir.write("map.png", old);
        const std::string name = target.toStandardOutput ? "-" : dir.path("map.png");
        Child child(writer.args(name, threads), threads, target.toStandardOutput, 0, writer.binary,
                    dir.path(""));
        ASSERT_TRUE(target.toStandardOutput ? child.waitForOutput() : waitForTemporary(dir));
        child.signal(sig);
        const int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        if (target.existing) {
          EXPECT_EQ(dir.entries(), std::set<std::string>{"map.png"});
          EXPECT_EQ(dir.read("map.png"), old);
        } else {
          EXPECT_TRUE(dir.entries().empty());
        }
      }
    }
  }
  }
}

// A second signal while the first one's cleanup runs neither leaves the
// file behind nor turns the end into anything but a killed process.
TEST(Signals, TwoSignalsAtOnceStillLeaveNothing) {
  for (const auto& [first, second] : {std::pair{SIGTERM, SIGINT}, std::pair{SIGHUP, SIGTERM},
                                      std::pair{SIGINT, SIGINT}}) {
    SCOPED_TRACE(std::string(strsignal(first)) + " then " + strsignal(second));
    ScratchDir dir;
    dir.write("map.png", "old");
    Child child({"-q", "m " + dir.path("map.png") + kBigMap}, "2", false);
    ASSERT_TRUE(waitForTemporary(dir));
    child.signal(first);
    child.signal(second);
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_TRUE(WTERMSIG(status) == first || WTERMSIG(status) == second) << WTERMSIG(status);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"map.png"});
    EXPECT_EQ(dir.read("map.png"), "old");
  }
}

// A run started with a signal ignored (nohup, a script's background job)
// keeps ignoring it and finishes its map.
TEST(Signals, IgnoredAtStartStaysIgnored) {
  for (int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    ScratchDir dir;
    Child child({"-q", "m " + dir.path("map.png") + kBigMap}, "2", false, sig);
    ASSERT_TRUE(waitForTemporary(dir));
    child.signal(sig);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"map.png"});
  }
}

// At the prompt on a terminal, Ctrl-C stops the command (even the largest
// map, which would otherwise run for minutes), erases the progress line,
// says so in one line, and the same session takes the next command.
TEST(Signals, CtrlCAtThePromptStopsOnlyTheCommand) {
  ScratchDir dir;
  TerminalOptions options;
  options.workingDirectory = dir.path("");
  options.env = {{"XDG_STATE_HOME", dir.path("state")},
                 {"TERM", "xterm"},
                 {"EDITRC", dir.path("no-editrc")},
                 {"TERRAGRAM_PROGRESS_DELAY_MS", "0"}};
  TerminalSession t(terragramBinary(), {}, options);
  ASSERT_TRUE(t.waitForEditor()) << t.output();
  t.type("m huge.png -2000 -2000 4000 65535\r");
  ASSERT_TRUE(waitForTemporary(dir));
  ASSERT_TRUE(t.waitFor(" rows")) << t.output();  // the progress line
  t.type("\x03");
  ASSERT_TRUE(t.waitFor("Interrupted\r\n")) << t.output();
  ASSERT_TRUE(t.waitForEditor()) << t.output();
  const std::string& out = t.output();
  const std::size_t said = out.rfind("Interrupted\r\n");
  const std::size_t progress = out.rfind(" rows", said);
  ASSERT_NE(progress, std::string::npos) << out;
  EXPECT_NE(out.find("\r\x1b[K", progress), said) << "progress line not erased: " << out;
  EXPECT_EQ(occurrences(out, "Interrupted"), 1u) << out;

  t.type("e ok\r");
  ASSERT_TRUE(t.waitFor("[e:ok:]\r\n")) << t.output();
  ASSERT_TRUE(t.waitForEditor()) << t.output();
  t.type("\x04");
  EXPECT_EQ(t.waitExit(), 0) << t.output();
  EXPECT_EQ(dir.entries(), std::set<std::string>{"state"});
  EXPECT_EQ(dir.read("state/terragram/history"), "m huge.png -2000 -2000 4000 65535\ne ok\n");
}

// A scripted command is not a session to go back to: Ctrl-C at a terminal
// ends the run, and the progress line does not stay behind on the screen.
TEST(Signals, CtrlCDuringAScriptedMapAtATerminalEndsTheRun) {
  ScratchDir dir;
  TerminalOptions options;
  options.workingDirectory = dir.path("");
  options.env = {{"TERRAGRAM_PROGRESS_DELAY_MS", "0"}};
  TerminalSession t(terragramBinary(), {"m huge.png -2000 -2000 4000 65535"}, options);
  ASSERT_TRUE(waitForTemporary(dir));
  ASSERT_TRUE(t.waitFor(" rows")) << t.output();
  t.type("\x03");
  EXPECT_EQ(t.waitExit(), -1) << t.output();  // killed by the signal
  EXPECT_TRUE(t.output().ends_with("\r\x1b[K")) << t.output();
  EXPECT_EQ(t.output().find("Interrupted"), std::string::npos) << t.output();
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace terragram::e2e
