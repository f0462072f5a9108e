/*
 * Starts the server program as a child, with its standard error in a temporary log file and its
 * standard output in a pipe, from which the constructor reads the URL line and takes the port.
 * stop() and the destructor signal the child and reap it, going by pid_, which is above zero only
 * while a child is unreaped. The log file stays until the destructor, so log() also works after
 * stop().
 */
#include "explore_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace terragram::explore::test {

const char* exploreBinary() { return TERRAGRAM_EXPLORE_BINARY; }

ExploreProcess::ExploreProcess(const std::vector<std::string>& args) {
  char logTemplate[] = "/tmp/terragram-explore-log-XXXXXX";
  const int logFd = mkstemp(logTemplate);
  logPath_ = logTemplate;
  int out[2];
  if (logFd < 0 || pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv{exploreBinary(), "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(logFd, 2);
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  // While the parent held a write end itself, read would not report the end of the pipe when the
  // child dies early.
  close(out[1]);
  close(logFd);
  // The URL line, within a minute (a sanitizer build starts slowly).
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c[256];
    const ssize_t n = read(out[0], c, sizeof c);
    if (n <= 0) break;
    line.append(c, static_cast<std::size_t>(n));
  }
  close(out[0]);
  urlLine_ = line;
  const std::size_t colon = line.rfind(':');
  if (line.rfind("http://", 0) == 0 && colon != std::string::npos) {
    port_ = std::atoi(line.c_str() + colon + 1);
  }
}

ExploreProcess::~ExploreProcess() {
  if (pid_ > 0) stop(SIGKILL, 10);
  if (!logPath_.empty()) unlink(logPath_.c_str());
}

int ExploreProcess::stop(int signal, double timeoutSeconds) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  int status = 0;
  while (true) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once reaped, the number may pass to another process, which a later stop() must not signal.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ExploreProcess::log() const {
  std::ifstream in(logPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace terragram::explore::test
