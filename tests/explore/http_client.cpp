/*
 * Builds HTTP requests, sends them over a fresh loopback socket and turns the bytes that come back
 * into an HttpResponse. httpGet composes the request text and hands it to rawRequest, which
 * connects through connectLoopback, collects the reply and passes it to parseResponse. A failed
 * connection or an unparsable reply comes back with `ok` false. One socket serves one exchange, so
 * no state is shared between calls.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

namespace terragram::explore::test {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Each turn reads a hexadecimal size line, copies that many bytes and skips the CRLF after them.
// For "4\r\nWiki\r\n0\r\n\r\n", eol is 1, the data starts at 3 and `at` moves to 9, where size 0
// ends the loop.
std::string dechunk(const std::string& body) {
  std::string out;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) break;
    const std::size_t size = std::strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return out;
}

}  // namespace

int connectLoopback(int port, const char* source, int receiveBuffer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in from{};
  // The port stays 0, so bind lets the kernel pick a free one while fixing the source address.
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

HttpResponse parseResponse(const std::string& wire, bool head) {
  HttpResponse r;
  const std::size_t end = wire.find("\r\n\r\n");
  if (end == std::string::npos || wire.compare(0, 9, "HTTP/1.1 ") != 0) return r;
  r.status = std::atoi(wire.c_str() + 9);
  std::size_t at = wire.find("\r\n") + 2;
  while (at < end) {
    const std::size_t eol = wire.find("\r\n", at);
    const std::string line = wire.substr(at, eol - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated field keeps its last value.
      r.headers[lower(line.substr(0, colon))] = value;
    }
    at = eol + 2;
  }
  r.body = head ? std::string() : wire.substr(end + 4);
  if (lower(r.header("transfer-encoding")) == "chunked") r.body = dechunk(r.body);
  r.ok = true;
  return r;
}

HttpResponse rawRequest(int port, const std::string& request, double timeoutSeconds,
                        const char* source) {
  const int fd = connectLoopback(port, source);
  if (fd < 0) return {};
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error; otherwise SIGPIPE could
    // end the test process. After a failed send the reply is still read.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string wire;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in 100 ms slices lets the loop recheck the deadline while the server is silent.
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    wire.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return parseResponse(wire, request.compare(0, 5, "HEAD ") == 0);
}

HttpResponse httpGet(int port, const std::string& path, const std::string& extraHeaders,
                     const std::string& method, const char* source) {
  return rawRequest(port,
                    method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n" + extraHeaders + "\r\n",
                    60, source);
}

}  // namespace terragram::explore::test
