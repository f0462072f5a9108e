/*
 * Starts a program with pipes on its standard streams, feeds its input and drains both outputs in
 * one poll loop, then reaps it and reports how it ended. Argument and environment arrays are built
 * before the fork, because the child may not allocate memory. Failed system calls in the parent
 * are thrown with the text of errno, while setup failures in the child appear as exit status 126
 * or 127.
 */
#include "run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace terragram::e2e {
namespace {

void fail(const std::string& what) {
  throw std::runtime_error("runProgram: " + what + ": " + std::strerror(errno));
}

// A pipe whose two ends are closed when it goes out of scope.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // Close-on-exec keeps the original descriptors out of the new program. If it inherited the
    // writing end of its own input pipe, it would never see end of input.
    if (pipe2(fd, O_CLOEXEC) != 0) fail("pipe2");
  }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  // The -1 left behind makes a second close harmless and marks the end as finished for the poll
  // loop.
  void closeEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// A change replaces the inherited entry: with A=1 in the environment, setting A to 2 leaves only
// A=2. The key includes the equals sign, so a variable named AB is not touched.
std::vector<std::string> childEnvironment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : options.env) {
    const std::string key = name + "=";
    std::erase_if(env, [&](const std::string& s) { return s.compare(0, key.size(), key) == 0; });
    if (value) env.push_back(key + *value);
  }
  return env;
}

// The result points into the given strings, which must stay alive and unchanged until the exec.
// The final null ends the array, as execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Child side between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(const char* program, char** argv, char** envp, int in, int out,
                            int err, const char* workdir, const rlimit* fileSize,
                            const rlimit* addressSpace) {
  // An ignored signal stays ignored across exec, and the parent ignores SIGPIPE, so the default is
  // restored here.
  signal(SIGPIPE, SIG_DFL);
  if (fileSize != nullptr && setrlimit(RLIMIT_FSIZE, fileSize) != 0) _exit(126);
  if (addressSpace != nullptr && setrlimit(RLIMIT_AS, addressSpace) != 0) _exit(126);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The copies made by dup2 do not carry the close-on-exec flag, so 0, 1 and 2 stay open in the
  // new program.
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  if (workdir[0] != '\0' && chdir(workdir) != 0) _exit(126);
  execve(program, argv, envp);
  // Reached only when execve fails. _exit skips the exit handlers and stream flushing of the
  // copied test process.
  _exit(127);
}

// In the sanitizer build every child is instrumented too. A report fails the
// running test whatever the test itself checks: a test that only expects a
// failure status would otherwise take a sanitizer's exit for one.
void failOnSanitizerReport(const std::string& program, const std::string& err) {
  static constexpr std::string_view kMarkers[] = {
      "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "LeakSanitizer has encountered",
      ": runtime error: ", "WARNING: ThreadSanitizer"};
  for (std::string_view marker : kMarkers) {
    if (err.find(marker) != std::string::npos) {
      ADD_FAILURE() << program << " reported a sanitizer error:\n" << err;
      return;
    }
  }
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& stdinData, const RunOptions& options) {
  // The child may stop reading its input early; a write to the pipe must
  // then fail with EPIPE instead of killing the test.
  static const bool sigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipeIgnored;

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = childEnvironment(options);
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);

  Pipe in, out, err;
  int stdoutFd = out.fd[1];
  int redirected = -1;
  if (!options.stdoutPath.empty()) {
    redirected = open(options.stdoutPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (redirected < 0) fail("open " + options.stdoutPath);
    stdoutFd = redirected;
  }
  // Closed before the fork, so no reader exists when the child first writes. For a redirected
  // stream it also spares the loop from waiting on an unused pipe.
  if (options.stdoutClosedPipe || redirected >= 0) out.closeEnd(0);

  rlimit fileSize{};
  if (options.fileSizeLimit) fileSize.rlim_cur = fileSize.rlim_max = *options.fileSizeLimit;
  rlimit addressSpace{};
  if (options.addressSpaceLimit) {
    addressSpace.rlim_cur = addressSpace.rlim_max = *options.addressSpaceLimit;
  }

  pid_t pid = fork();
  if (pid < 0) {
    if (redirected >= 0) close(redirected);
    fail("fork");
  }
  if (pid == 0) {
    execChild(program.c_str(), argv.data(), envp.data(), in.fd[0], stdoutFd, err.fd[1],
              options.workingDirectory.c_str(), options.fileSizeLimit ? &fileSize : nullptr,
              options.addressSpaceLimit ? &addressSpace : nullptr);
  }
  if (redirected >= 0) close(redirected);
  // The parent drops the child's ends. Holding the writing ends of out and err would keep read
  // from ever reporting end of file.
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);
  if (stdinData.empty()) in.closeEnd(1);
  // A blocking write of a large input could deadlock: the child stuck on a full output pipe, the
  // parent stuck here and not draining it.
  if (in.fd[1] >= 0) fcntl(in.fd[1], F_SETFL, fcntl(in.fd[1], F_GETFL) | O_NONBLOCK);

  RunResult result;
  std::size_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(options.timeoutSeconds);
  char buffer[65536];
  while (in.fd[1] >= 0 || out.fd[0] >= 0 || err.fd[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    // poll skips negative descriptors and sets their revents to 0, so closed ends need no special
    // case.
    pollfd fds[3] = {{in.fd[1], POLLOUT, 0}, {out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    // Each wait lasts at most a second, after which the deadline is checked again.
    int ready = poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      fail("poll");
    }
    // Errors and hang-ups count too: if the child has closed its input, the write fails with EPIPE
    // and the end is closed.
    if (fds[0].revents != 0) {
      ssize_t n = write(in.fd[1], stdinData.data() + written, stdinData.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stdinData.size()) {
        in.closeEnd(1);
      }
    }
    Pipe* readers[2] = {&out, &err};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      // A hang-up without new data must also lead to a read, since its result of 0 is what closes
      // the end and lets the loop finish.
      if (fds[i + 1].revents == 0) continue;
      ssize_t n = read(readers[i]->fd[0], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        readers[i]->closeEnd(0);
      }
    }
  }

  int status = 0;
  // Also reaps a child killed at the deadline. A normal exit sets only exitStatus, a fatal signal
  // only signal.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  failOnSanitizerReport(program, result.err);
  return result;
}

const char* terragramBinary() { return TERRAGRAM_BINARY; }

RunResult runTerragram(const std::vector<std::string>& args, const std::string& stdinData,
                       const RunOptions& options) {
  return runProgram(terragramBinary(), args, stdinData, options);
}

}  // namespace terragram::e2e
