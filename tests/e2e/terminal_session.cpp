/*
 * Runs a program on a pseudo-terminal so that a test can type keys at it and check what it prints.
 * The constructor starts the child, and everything read from the terminal collects in one growing
 * buffer. The wait methods share one reading step: each sets its own deadline, then reads in short
 * slices until its condition holds, time runs out or the terminal closes. Output is read only
 * during these waits.
 */
#include "terminal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace terragram::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Starts from the inherited environment and applies each override by removal, then insertion, so
// no name appears twice. An override without a value just unsets the variable. The "=" in the
// prefix matters: overriding TERM leaves TERMINFO alone.
std::vector<std::string> environmentWith(const TerminalOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : options.env) {
    std::erase_if(env, [&](const std::string& s) { return s.starts_with(name + "="); });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers refer into the given strings, which must outlive the result and stay unmodified.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

Clock::time_point deadlineAfter(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Clamped at 0 because poll() takes a negative timeout as "wait forever". Callers read 0 as time
// being up.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

}  // namespace

// Counts without overlap: "aa" occurs once in "aaa", as the search resumes at index 2.
std::size_t occurrences(std::string_view in, std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = in.find(text); at != std::string_view::npos;
       at = in.find(text, at + text.size())) {
    ++n;
  }
  return n;
}

TerminalSession::TerminalSession(const std::string& program, const std::vector<std::string>& args,
                                 const TerminalOptions& options)
    : timeoutSeconds_(options.timeoutSeconds) {
  // Both arrays are built before the fork, so the child need not allocate memory.
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = environmentWith(options);
  std::vector<char*> argv = cStrings(argStrings);
  std::vector<char*> envp = cStrings(envStrings);
  int redirected = -1;
  if (!options.stdoutPath.empty()) {
    redirected = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (redirected < 0) throw std::runtime_error("cannot open " + options.stdoutPath);
  }
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  if (pid_ == 0) {
    // Between fork and exec: async-signal-safe calls only.
    signal(SIGPIPE, SIG_DFL);
    // An ignored signal stays ignored across exec, so a test runner's setting would otherwise
    // reach the program.
    signal(SIGINT, SIG_DFL);
    // Must follow forkpty, which has pointed standard output at the terminal. The duplicate
    // survives exec although the original is close-on-exec.
    if (redirected >= 0 && dup2(redirected, STDOUT_FILENO) < 0) _exit(126);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
      _exit(126);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (redirected >= 0) close(redirected);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
}

TerminalSession::~TerminalSession() {
  // waitExit() resets the pid once it has reaped the child, so a recycled pid is not killed here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

void TerminalSession::type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("typing: ") + std::strerror(errno));
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

// True means the terminal is still open, not that data arrived: a timeout or an interrupted call
// also returns true.
bool TerminalSession::readSome(int ms) {
  if (master_ < 0) return false;
  pollfd fd{master_, POLLIN, 0};
  const int ready = poll(&fd, 1, ms);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char buffer[4096];
  const ssize_t n = read(master_, buffer, sizeof buffer);
  if (n > 0) {
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  // EIO: every process holding the terminal has closed it.
  close(master_);
  master_ = -1;
  return false;
}

// Counts over all output since the start, so text that arrived before the call also counts.
bool TerminalSession::waitFor(std::string_view text, std::size_t count) {
  const Clock::time_point deadline = deadlineAfter(timeoutSeconds_);
  while (occurrences(output_, text) < count) {
    const int left = remainingMs(deadline);
    if (left == 0 || !readSome(std::min(left, 1000))) return occurrences(output_, text) >= count;
  }
  return true;
}

bool TerminalSession::waitForEditor() {
  const Clock::time_point deadline = deadlineAfter(timeoutSeconds_);
  termios mode{};
  // A line editor switches canonical mode off while it reads keys. Reading here both paces the
  // loop and keeps the child from blocking on a full terminal.
  while (master_ >= 0 && tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ICANON) != 0) {
    if (remainingMs(deadline) == 0) return false;
    readSome(10);
  }
  return master_ >= 0 && (mode.c_lflag & ICANON) == 0;
}

int TerminalSession::waitExit() {
  const Clock::time_point deadline = deadlineAfter(timeoutSeconds_);
  // Drains output until the terminal closes, since a child stuck writing could not exit.
  while (remainingMs(deadline) > 0 && readSome(std::min(remainingMs(deadline), 1000))) {
  }
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && remainingMs(deadline) > 0) {
    usleep(10'000);
  }
  if (done != pid_) return -1;  // the destructor kills it
  pid_ = -1;
  // Death by a signal gives -1, the same as running out of time.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace terragram::e2e
