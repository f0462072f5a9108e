// Entry point of terragram-explore: reads the options, starts the server,
// prints its URL and serves until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "explore/options.h"
#include "explore/server.h"
#include "platform/signals.h"
#include "terragram/version.h"

namespace {

// Each connection holds a descriptor; the soft limit is often far below
// what the system allows.
void raiseDescriptorLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  // The target is the hard limit, capped at 65536, because an ordinary process may raise its soft
  // limit no further than the hard one. A hard limit of 4096 gives 4096, one of 1048576 gives
  // 65536.
  const rlim_t wanted =
      files.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(files.rlim_max, 65536);
  // A soft limit already at or above the target stays as it is. The result of setrlimit is
  // ignored, so on failure the server runs with the limit it had.
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
    files.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using terragram::explore::ParsedOptions;
  const ParsedOptions parsed =
      terragram::explore::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  switch (parsed.action) {
    case ParsedOptions::Action::Help:
      std::fputs(terragram::explore::usageText().c_str(), stdout);
      // Buffered output may meet its write error only at the flush, so the exit status depends on
      // it.
      return std::fflush(stdout) == 0 ? 0 : 1;
    case ParsedOptions::Action::Version:
      std::printf("terragram-explore %s\n", TERRAGRAM_VNUM);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case ParsedOptions::Action::Fail:
      std::fprintf(stderr, "terragram-explore: %s\nTry 'terragram-explore --help'.\n",
                   parsed.error.c_str());
      return 2;
    case ParsedOptions::Action::Run:
      break;
  }

  // The handlers go in before the server is built, so a stop signal during start-up does not meet
  // the default action.
  if (!terragram::installStopHandlers()) {
    std::perror("terragram-explore: pipe");
    return 1;
  }
  raiseDescriptorLimit();

  try {
    terragram::explore::Server server(parsed.options, terragram::explore::limitsFor(parsed.options));
    std::printf("%s\n", server.url().c_str());
    // Standard output is usually fully buffered when it is not a terminal. Without this flush a
    // program reading the URL from a pipe would wait while main blocks for a signal.
    if (std::fflush(stdout) != 0) {
      std::fprintf(stderr, "terragram-explore: cannot write to standard output\n");
      return 1;
    }
    const int received = terragram::waitForStopSignal();
    std::fprintf(stderr, "terragram-explore: %s received, stopping\n",
                 received == SIGINT ? "SIGINT" : "SIGTERM");
    server.shutdown(10.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "terragram-explore: %s\n", e.what());
    return 1;
  }
  return 0;
}
