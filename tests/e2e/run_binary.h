// Runs a program (by default the built terragram binary) as a child process
// with given arguments and standard input, and collects what it writes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace terragram::e2e {

struct RunResult {
  std::string out;          // everything written to standard output (unless redirected)
  std::string err;          // everything written to standard error
  int exitStatus = -1;      // exit status when the child exited normally, else -1
  int signal = 0;           // the signal that ended the child, else 0
  bool timedOut = false;    // the child was killed for running past the time limit
};

struct RunOptions {
  // Environment changes on top of the test's own environment; a value of
  // std::nullopt removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Working directory of the child; empty keeps the test's own.
  std::string workingDirectory;
  // When set, standard output goes to this file (opened for writing, e.g.
  // "/dev/full") instead of being captured.
  std::string stdoutPath;
  // Standard output is a pipe whose reading end is already closed.
  bool stdoutClosedPipe = false;
  // When set, the child may not write files larger than this many bytes
  // (RLIMIT_FSIZE, as `ulimit -f` sets it); SIGXFSZ keeps its default action.
  std::optional<unsigned long> fileSizeLimit;
  // When set, the child's address space is limited to this many bytes
  // (RLIMIT_AS): an allocation beyond it fails. Not for sanitizer builds,
  // whose runtime reserves terabytes of address space at start.
  std::optional<unsigned long> addressSpaceLimit;
  // The child is killed (SIGKILL) after this many seconds.
  double timeoutSeconds = 300;
};

// Runs `program` with `args` (argv[0] is the program path), feeds it
// `stdinData` and then end of input.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& stdinData = {}, const RunOptions& options = {});

// Runs the terragram binary built next to the tests.
RunResult runTerragram(const std::vector<std::string>& args, const std::string& stdinData = {},
                       const RunOptions& options = {});

// Path of the terragram binary under test.
const char* terragramBinary();

}  // namespace terragram::e2e
