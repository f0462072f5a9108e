/*
 * Turns the command line into an ExploreOptions, or into a request for help, the version or an
 * error message. parseOptions goes through the arguments from left to right and stops at the first
 * fault. It splits off each option's name and value, then handles text options in branches of
 * their own and numeric ones through a table of ranges. A rule that involves two options is
 * checked after the loop. renderThreads later settles the thread count when none was given.
 */
#include "explore/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>

#include "explore/routes.h"

namespace terragram::explore {
namespace {

// Decimal digits only: no sign, no spaces, no trailing text.
template <typename T>
bool parseUnsigned(const std::string& text, T min, T max, T& out) {
  // The largest 64-bit number, 18446744073709551615, has 20 digits, so longer text is refused,
  // even if padded with zeros. A 20-digit number above it is caught by from_chars as out of range.
  // On failure out keeps its value.
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return false;
  if (value < min || value > max) return false;
  out = static_cast<T>(value);
  return true;
}

// inet_pton does no name lookup, so a host name is refused here. The parsed bytes are discarded;
// 16 of them hold an IPv6 address, the larger of the two kinds.
bool isNumericAddress(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Starts from a fresh ParsedOptions, so options read before the fault are not returned.
ParsedOptions failure(std::string message) {
  ParsedOptions parsed;
  parsed.action = ParsedOptions::Action::Fail;
  parsed.error = std::move(message);
  return parsed;
}

}  // namespace

const std::string& usageText() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::string text =
      "Usage: terragram-explore [OPTION]...\n"
      "Serves terragram's maps as web-map tiles, with a viewer page, over HTTP.\n"
      "\n"
      "  --bind ADDR      listen on this numeric IPv4 or IPv6 address (default 127.0.0.1)\n"
      "  --port N         listen on this TCP port; 0 picks a free one (default 8080)\n"
      "  --threads N      rendering threads (default: one per hardware thread)\n"
      "  --cache-mb N     megabytes of encoded tiles kept in memory (default 256)\n"
      "  --max-size N     largest /map.png side in pixels, 1 to 65535 (default 8192)\n"
      "  --access-log FILE  append a line per request to FILE ('-': standard output)\n"
      "  --max-connections N  connections held at once, 16 to 1048576 (default 2048)\n"
      "  --map-renders N  whole maps and heightmaps rendered at once, 1 to 64 (default 2);\n"
      "                   one client address holds at most half of them (at least one)\n"
      "  --min-rate N     cut a map or heightmap download that its client reads slower\n"
      "                   than N KB/s (after 10 s of grace); 0: never (default 128)\n"
      "  --public-url URL  absolute URLs (TileJSON) start with URL, e.g.\n"
      "                   https://maps.example.org/terrain, whatever the request says\n"
      "  --trust-proxy ADDR[,ADDR]...  take X-Forwarded-Host, X-Forwarded-Proto and\n"
      "                   X-Forwarded-For (their last entry) from these peers only\n"
      "  --engine DIR     serve the JavaScript package in DIR (scripts/build-wasm.sh builds\n"
      "                   it into build-wasm/package): the page can then draw the tiles\n"
      "                   in the browser, the same pixels, with the visitor's processor\n"
      "  --render WHERE   where the page draws tiles at first: server (default) or\n"
      "                   browser (needs --engine); the page has a switch\n"
      "  --help           print this text and exit\n"
      "  --version        print the version and exit\n"
      "\n"
      "On start the address it listens on is written to standard output as one URL;\n"
      "logs go to standard error. SIGINT or SIGTERM stops it.\n";
  return text;
}

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  ExploreOptions& o = parsed.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    // Splits at the first '=' only, so a value may contain more of them: "--port=8080" gives
    // "--port" and "8080". An empty value, as in "--port=", still counts as given, so the next
    // argument is not taken in its place.
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "--help" || name == "--version") {
      if (hasValue) return failure("option " + name + " takes no value");
      parsed.action = name == "--help" ? ParsedOptions::Action::Help : ParsedOptions::Action::Version;
      // Returns at once, so arguments after this one are not looked at.
      return parsed;
    }
    static const char* const kNames[] = {
        "--bind",     "--port",       "--threads",         "--cache-mb",
        "--max-size", "--access-log", "--max-connections", "--map-renders",
        "--min-rate", "--public-url", "--trust-proxy",     "--engine",
        "--render"};
    // Tested before a value is fetched, so a mistyped last option is called unknown and not short
    // of a value. The numeric lookup below relies on this too: a name listed here needs either its
    // own branch or a row in kRanges, or find_if would return the end and be dereferenced.
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
      return failure("unknown option '" + args[i] + "'");
    }
    if (!hasValue) {
      if (i + 1 == args.size()) return failure("option " + name + " needs a value");
      // Takes the next argument whatever it looks like: in "--bind --port", "--port" becomes the
      // address and is refused as one.
      value = args[++i];
    }
    if (name == "--access-log") {
      if (value.empty()) return failure("--access-log needs a file name, or '-' for standard output");
      o.accessLog = value;
      continue;
    }
    if (name == "--engine") {
      if (value.empty()) return failure("--engine needs the JavaScript package's folder");
      o.engineDir = value;
      continue;
    }
    if (name == "--render") {
      if (value != "server" && value != "browser") {
        return failure("--render needs 'server' or 'browser', not '" + value + "'");
      }
      o.renderInBrowser = value == "browser";
      continue;
    }
    if (name == "--bind") {
      if (!isNumericAddress(value)) {
        return failure("--bind needs a numeric IPv4 or IPv6 address, not '" + value + "'");
      }
      o.bind = value;
      continue;
    }
    if (name == "--public-url") {
      const std::optional<std::string> url = publicUrlBase(value);
      if (!url) {
        return failure("--public-url needs an http or https URL with a host and at most a path, "
                       "not '" + value + "'");
      }
      o.publicUrl = *url;
      continue;
    }
    if (name == "--trust-proxy") {
      std::string_view list = value;
      do {
        const std::string address(list.substr(0, list.find(',')));
        if (!isNumericAddress(address)) {
          return failure("--trust-proxy needs numeric IPv4 or IPv6 addresses separated by commas, "
                         "not '" + value + "'");
        }
        // Addresses add up when the option is repeated, while the other options keep the last
        // value given.
        o.trustedProxies.push_back(address);
        // Drops the address and its comma. For "A,B", where A and B are addresses, this removes 2
        // characters and then, limited by what is left, 1.
        list.remove_prefix(std::min(list.size(), address.size() + 1));
      } while (!list.empty());
      // For "A," the loop ends once the comma is removed, without seeing the empty part after it.
      // back() has a character to read because an empty value already failed in the loop.
      if (value.back() == ',') return failure("--trust-proxy: an empty address in '" + value + "'");
      continue;
    }
    struct Range {
      const char* name;
      std::uint64_t min, max;
    };
    // Both limits are inclusive, and 1 << 20 is 1048576. --threads starts at 1 because
    // renderThreads reads 0 as no choice made.
    static const Range kRanges[] = {{"--port", 0, 65535},           {"--threads", 1, 256},
                                    {"--cache-mb", 0, 1 << 20},     {"--max-size", 1, 65535},
                                    {"--max-connections", 16, 1 << 20}, {"--map-renders", 1, 64},
                                    {"--min-rate", 0, 1 << 20}};
    const Range& range =
        *std::find_if(std::begin(kRanges), std::end(kRanges), [&name](const Range& r) { return name == r.name; });
    std::uint64_t number = 0;
    if (!parseUnsigned<std::uint64_t>(value, range.min, range.max, number)) {
      return failure(name + " needs a whole number from " + std::to_string(range.min) + " to " +
                     std::to_string(range.max) + ", not '" + value + "'");
    }
    // The range check has already passed, so the narrowing casts lose nothing: 65535 is the
    // largest port and just fits 16 bits.
    if (name == "--port") o.port = static_cast<std::uint16_t>(number);
    if (name == "--threads") o.threads = static_cast<unsigned>(number);
    if (name == "--cache-mb") o.cacheMb = number;
    if (name == "--max-size") o.maxSize = static_cast<std::uint32_t>(number);
    if (name == "--max-connections") o.maxConnections = static_cast<unsigned>(number);
    if (name == "--map-renders") o.mapRenders = static_cast<unsigned>(number);
    if (name == "--min-rate") o.minRateKb = static_cast<unsigned>(number);
  }
  // Checked after the loop, so --engine may come before or after --render, and a later "--render
  // server" lifts the need for it.
  if (o.renderInBrowser && o.engineDir.empty()) {
    return failure("--render browser needs --engine DIR, the JavaScript package to serve");
  }
  return parsed;
}

unsigned renderThreads(const ExploreOptions& options) {
  if (options.threads != 0) return options.threads;
  const unsigned hardware = std::thread::hardware_concurrency();
  // The hardware count may be unknown and come back as 0, which still gives one thread. The limit
  // of 256 on --threads is not applied to it.
  return hardware == 0 ? 1 : hardware;
}

}  // namespace terragram::explore
