/*
 * Turns a request record into one line of text and appends it to a file or to standard output. The
 * line is built before the lock is taken, so threads that write at once wait only for the output
 * itself, and their lines do not mix.
 */
#include "explore/access_log.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace terragram::explore {

std::string formatAccessLine(const AccessRecord& r) {
  std::tm utc{};
  gmtime_r(&r.when, &utc);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S +0000", &utc);
  std::string target;
  for (unsigned char c : r.target) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      // Room for a backslash, an x, two hex digits and the NUL: a quote becomes \x22.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      target += escaped;
    } else {
      target += static_cast<char>(c);
    }
  }
  std::string line = std::string(r.client.empty() ? "-" : r.client) + " - - [" + stamp + "] \"";
  line += r.method.empty() ? target : std::string(r.method) + " " + target + " " + std::string(r.version);
  line += "\" ";
  line += r.status == 0 ? "-" : std::to_string(r.status);
  line += " -";
  return line;
}

AccessLog::AccessLog(const std::string& path) {
  if (path == "-") {
    file_ = stdout;
    return;
  }
  file_ = std::fopen(path.c_str(), "a");
  if (file_ == nullptr) {
    throw std::runtime_error("cannot open the access log " + path + ": " + std::strerror(errno));
  }
  owned_ = true;
}

AccessLog::~AccessLog() {
  // Standard output is not this object's to close.
  if (owned_) std::fclose(file_);
}

void AccessLog::write(const AccessRecord& record) {
  const std::string line = formatAccessLine(record) + "\n";
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), file_);
  // Flushed so that the line does not linger in the stdio buffer.
  std::fflush(file_);
}

}  // namespace terragram::explore
