// Runs a program on a pseudo-terminal, as if a user sat at a terminal:
// keys are typed into it and everything it writes to the terminal (standard
// output and standard error alike) is collected. Waits are for expected
// output with generous time limits, never for fixed times, so the tests hold
// on a slow or loaded machine.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace terragram::e2e {

struct TerminalOptions {
  // Environment changes on top of the test's own; std::nullopt removes one.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string workingDirectory;  // empty: the test's own
  std::string stdoutPath;        // when set, standard output goes to this file instead
  double timeoutSeconds = 120;   // for each wait
};

class TerminalSession {
 public:
  // Starts `program` with `args` on an 80x24 terminal.
  TerminalSession(const std::string& program, const std::vector<std::string>& args,
                  const TerminalOptions& options = {});
  ~TerminalSession();  // kills the program if it still runs
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Sends bytes as typed keys.
  void type(std::string_view keys);
  // Waits until the output holds `text` at least `count` times.
  bool waitFor(std::string_view text, std::size_t count = 1);
  // Waits until the terminal has left line-at-a-time mode: the line editor
  // then reads keys one by one. libedit writes its prompt before it switches
  // the mode, so a key typed as soon as the prompt shows could still reach
  // the terminal's own line handling (Ctrl-C as a signal). The editor
  // switches back before a command runs: wait for the command's output
  // first, then for the editor.
  bool waitForEditor();
  // Waits for the program to end; its exit status, or -1 when it was killed
  // by a signal or had to be killed for running past the time limit.
  int waitExit();
  // Everything written to the terminal so far.
  const std::string& output() const { return output_; }

 private:
  // Reads what is available, waiting at most `ms`; false once the terminal
  // is closed.
  bool readSome(int ms);

  int master_ = -1;
  pid_t pid_ = -1;
  double timeoutSeconds_;
  std::string output_;
};

// Counts the non-overlapping occurrences of `text` in `in`.
std::size_t occurrences(std::string_view in, std::string_view text);

}  // namespace terragram::e2e
