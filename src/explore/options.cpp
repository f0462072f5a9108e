#include "explore/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <thread>

namespace terragram::explore {
namespace {

// Decimal digits only: no sign, no spaces, no trailing text.
template <typename T>
bool parseUnsigned(const std::string& text, T min, T max, T& out) {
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

bool isNumericAddress(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

ParsedOptions failure(std::string message) {
  ParsedOptions parsed;
  parsed.action = ParsedOptions::Action::Fail;
  parsed.error = std::move(message);
  return parsed;
}

}  // namespace

const std::string& usageText() {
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
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "--help" || name == "--version") {
      if (hasValue) return failure("option " + name + " takes no value");
      parsed.action = name == "--help" ? ParsedOptions::Action::Help : ParsedOptions::Action::Version;
      return parsed;
    }
    if (name != "--bind" && name != "--port" && name != "--threads" && name != "--cache-mb" &&
        name != "--max-size" && name != "--access-log") {
      return failure("unknown option '" + args[i] + "'");
    }
    if (!hasValue) {
      if (i + 1 == args.size()) return failure("option " + name + " needs a value");
      value = args[++i];
    }
    bool ok = true;
    if (name == "--access-log") {
      if (value.empty()) return failure("--access-log needs a file name, or '-' for standard output");
      o.accessLog = value;
      continue;
    }
    if (name == "--bind") {
      ok = isNumericAddress(value);
      if (ok) o.bind = value;
      if (!ok) return failure("--bind needs a numeric IPv4 or IPv6 address, not '" + value + "'");
    } else if (name == "--port") {
      ok = parseUnsigned<std::uint16_t>(value, 0, 65535, o.port);
    } else if (name == "--threads") {
      ok = parseUnsigned<unsigned>(value, 1, 256, o.threads);
    } else if (name == "--cache-mb") {
      ok = parseUnsigned<std::uint64_t>(value, 0, std::uint64_t{1} << 20, o.cacheMb);
    } else {
      ok = parseUnsigned<std::uint32_t>(value, 1, 65535, o.maxSize);
    }
    if (!ok) {
      const char* range = name == "--port"       ? "0 to 65535"
                          : name == "--threads"  ? "1 to 256"
                          : name == "--cache-mb" ? "0 to 1048576"
                                                 : "1 to 65535";
      return failure(name + " needs a whole number from " + range + ", not '" + value + "'");
    }
  }
  return parsed;
}

unsigned renderThreads(const ExploreOptions& options) {
  if (options.threads != 0) return options.threads;
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

}  // namespace terragram::explore
