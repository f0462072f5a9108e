// The explorer's command line: ordinary long options, each with a value
// either as the next argument or after '=' (--port=0).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace terragram::explore {

struct ExploreOptions {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 8080;
  unsigned threads = 0;           // 0: one per hardware thread
  std::uint64_t cacheMb = 256;    // encoded tiles kept in memory
  std::uint32_t maxSize = 8192;   // largest /map.png side
  std::string accessLog;          // empty: none; "-": standard output
  unsigned maxConnections = 2048; // connections at once, all clients
  unsigned mapRenders = 2;        // /map.png and heightmap renders at once
  unsigned minRateKb = 128;       // KB/s a streamed download must keep up; 0: no floor
  // "https://maps.example.org/base": the scheme, host and path prefix of
  // every absolute URL the server writes; empty: from the request's Host.
  std::string publicUrl;
  // Peers whose X-Forwarded-Host and X-Forwarded-Proto are believed.
  std::vector<std::string> trustedProxies;
  // The JavaScript package's folder, served under /engine/ so that the page
  // can draw the tiles in the browser; empty: none.
  std::string engineDir;
  // The page draws its tiles in the browser by default (needs engineDir).
  bool renderInBrowser = false;
};

struct ParsedOptions {
  enum class Action { Run, Help, Version, Fail } action = Action::Run;
  ExploreOptions options;
  std::string error;  // for Fail: one line, without the program name
};

// `args` are the program arguments after the program name.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// The --help text, ending in a newline.
const std::string& usageText();

// The number of rendering threads to start for `options`.
unsigned renderThreads(const ExploreOptions& options);

}  // namespace terragram::explore
