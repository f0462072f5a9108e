// The explorer's HTTP server: Boost.Beast's parser and serializer on one
// Boost.Asio event-loop thread (epoll), in front of the tile service, the
// map streams and the embedded files. Requests waiting for a render are
// parked, not holding a thread. The server owns its limits and timeouts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "explore/options.h"

namespace terragram::explore {

struct ServerLimits {
  // At once, all clients. At the limit a client address holding fewer
  // connections than the one holding the most still gets in: the oldest
  // connection waiting for a request from the latter is closed for it.
  unsigned connections = 2048;
  unsigned perAddress = 128;     // at once, from one client address
  unsigned idleSeconds = 30;     // a connection silent this long is closed
  std::size_t renderQueue = 512; // tiles waiting for a rendering thread
  // /map.png and heightmap renders at once; one client address holds at
  // most half of them (at least one).
  unsigned mapRenders = 2;
  // A streamed download whose client takes its bytes slower than this on
  // average is cut off: the connection may wait on the client for
  // rateGraceSeconds, and each byte it takes earns 1/minRate s more of
  // waiting, up to rateGraceSeconds banked. 0: no floor.
  std::uint64_t minRate = 128 * 1024;  // bytes per second
  unsigned rateGraceSeconds = 10;
};

// The limits the command line sets, the rest at their defaults.
ServerLimits limitsFor(const ExploreOptions& options);

class Server {
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  Server(const ExploreOptions& options, const ServerLimits& limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:8080/"
  const std::string& url() const;

  // Stops accepting, lets requests in flight finish for up to
  // `graceSeconds`, then ends the rest and releases everything.
  void shutdown(double graceSeconds);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace terragram::explore
