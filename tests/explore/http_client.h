// A tiny HTTP/1.1 client on raw sockets, for tests only: it sends exactly
// the bytes it is given (malformed requests included) and reads the answer
// until the server closes the connection.
#pragma once

#include <map>
#include <string>

namespace terragram::explore::test {

struct HttpResponse {
  bool ok = false;      // a complete status line and headers arrived
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;     // de-chunked

  std::string header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
};

// Connects to 127.0.0.1:port from `source` (a loopback address), returns
// the socket or -1. A `receiveBuffer` (bytes) is set before connecting, so
// that it also bounds the window the client offers.
int connectLoopback(int port, const char* source = "127.0.0.1", int receiveBuffer = 0);

// Parses a whole response as read from the wire; `head` means the request
// was HEAD (no body follows the headers).
HttpResponse parseResponse(const std::string& wire, bool head = false);

// Sends `request` verbatim from `source` and reads until the server closes
// (at most `timeoutSeconds`).
HttpResponse rawRequest(int port, const std::string& request, double timeoutSeconds = 60,
                        const char* source = "127.0.0.1");

// "GET path HTTP/1.1" with Host and "Connection: close", plus extra header
// lines (each ending in \r\n), from `source`.
HttpResponse httpGet(int port, const std::string& path, const std::string& extraHeaders = {},
                     const std::string& method = "GET", const char* source = "127.0.0.1");

}  // namespace terragram::explore::test
