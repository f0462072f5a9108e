// The optional access log: one line per answered request, in the Common
// Log Format that log analysers read, written to a file or to standard
// output ("-").
#pragma once

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace terragram::explore {

struct AccessRecord {
  std::string_view client;   // numeric address
  std::string_view method;   // "GET"; empty when the request line was not parsed
  std::string_view target;   // as the request line carried it; or, without a
                             // method, the start of what arrived as that line
  std::string_view version;  // "HTTP/1.1"; empty when the request line was not parsed
  unsigned status = 0;       // 0: no response was sent
  std::time_t when = 0;
};

// `127.0.0.1 - - [17/Dec/2026:12:04:30 +0000] "GET /health HTTP/1.1" 200 -`
// (UTC, no newline); a request refused before its request line was read
// shows what had arrived of it between the quotes. Bytes outside printable ASCII and '"' or '\' in the
// target are written as \xHH, so one request is always one line.
std::string formatAccessLine(const AccessRecord& record);

class AccessLog {
 public:
  // Opens `path` for appending ("-": standard output); throws
  // std::runtime_error naming the file when it cannot.
  explicit AccessLog(const std::string& path);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void write(const AccessRecord& record);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  bool owned_ = false;
};

}  // namespace terragram::explore
