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
  unsigned connections = 2048;   // at once, all clients
  unsigned perAddress = 128;     // at once, from one client address
  unsigned idleSeconds = 30;     // a connection silent this long is closed
  std::size_t renderQueue = 512; // tiles waiting for a rendering thread
  unsigned mapRenders = 2;       // /map.png renders at once
};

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
