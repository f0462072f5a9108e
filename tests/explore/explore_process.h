// Runs terragram-explore as a child process on a free port for a test:
// reads the URL line it prints, and stops it with a signal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace terragram::explore::test {

class ExploreProcess {
 public:
  // Starts the binary with "--port 0" and `args`; waits for the URL line.
  explicit ExploreProcess(const std::vector<std::string>& args = {});
  ~ExploreProcess();
  ExploreProcess(const ExploreProcess&) = delete;
  ExploreProcess& operator=(const ExploreProcess&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& urlLine() const { return urlLine_; }

  // Sends `signal` and waits (at most `timeoutSeconds`) for the exit; the
  // exit status, or -1 if it did not exit normally in time.
  int stop(int signal, double timeoutSeconds = 60);
  // Everything the server wrote on standard error so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string urlLine_;
  std::string logPath_;
};

const char* exploreBinary();

}  // namespace terragram::explore::test
