/*
 * Takes TCP connections, decides which to keep, and starts and stops the server around one
 * event-loop thread. The constructor fills the shared state and opens the listening socket before
 * it starts that thread; from then on sessions, per-address counts and the acceptor are handled on
 * the loop, and other threads reach them by posting to it. Counts that cross threads sit behind
 * the mutex and its condition variable. Shutdown runs in stages: drain, wait out the grace period,
 * stop tiles and map renders, close the sessions, join the loop, then destroy the I/O objects.
 */
#include "explore/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "explore/access_log.h"
#include "explore/map_stream.h"
#include "explore/page_config.h"
#include "explore/quiet_log.h"
#include "explore/server_state.h"
#include "explore/session.h"
#include "explore/tile_cache.h"
#include "explore/tile_render.h"
#include "explore/tile_service.h"
#include "terragram/version.h"
#include "webassets/assets.h"
#include "webassets/engine_package.h"

namespace terragram::explore {

// Keeps one step outstanding, either an accept or a pause, by calling itself from its handlers.
// The chain ends when drain() closes the acceptor: both handlers check is_open() before going on.
void Server::Impl::accept() {
  acceptor->async_accept([this](const beast::error_code& ec, tcp::socket socket) {
    if (!acceptor->is_open()) return;
    if (!ec) {
      admit(std::move(socket));
      return accept();
    }
    // Out of descriptors, most likely: pause rather than spin.
    log.note(QuietLog::ConnectionFault, "accept: " + ec.message());
    acceptPause->expires_after(std::chrono::milliseconds(100));
    acceptPause->async_wait([this](const beast::error_code& e) {
      if (!e && acceptor->is_open()) accept();
    });
  });
}

// Runs for connections from accept() and for those drain() takes off the listen queue. A peer that
// has already gone has no remote endpoint and is dropped without being counted as refused.
void Server::Impl::admit(tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  std::string address = peer.address().to_string();
  const auto it = perAddress.find(address);
  const unsigned fromThere = it == perAddress.end() ? 0 : it->second;
  // The address's own cap is tested first, so a client already at it never causes another client's
  // connection to be closed.
  if (fromThere >= limits.perAddress ||
      (sessions.size() >= connectionLimit && !makeRoomFor(address, fromThere))) {
    ++connectionsRefused;
    log.note(QuietLog::Refused, "connection limit reached for " + address);
    socket.close(ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  // This shared_ptr is a temporary and `sessions` holds raw pointers, so a session lives only as
  // long as something it starts, such as a pending handler, keeps a reference.
  std::make_shared<Session>(*this, std::move(socket), peer.address(), std::move(address))->start();
}

// Every connection is taken: of the addresses holding at least two more
// than `address` (which holds `fromThere`), the one holding the most gives
// up its oldest connection that waits for a request, so that many
// addresses each holding many idle connections cannot lock a new client
// out. True if one was closed.
bool Server::Impl::makeRoomFor(const std::string& address, unsigned fromThere) {
  Session* chosen = nullptr;
  unsigned chosenCount = 0;
  for (Session* s : sessions) {
    if (!s->waitingForRequest()) continue;
    const unsigned count = perAddress.at(s->address());
    // The gap of two keeps addresses from evicting each other in turn. With 3 held here, another
    // address needs 5: it drops to 4 and this one rises to 4. If each address holds one, a
    // newcomer with none finds nobody to displace.
    if (count < fromThere + 2) continue;
    // Ties on the count go to the connection that has waited longest.
    if (chosen == nullptr || count > chosenCount ||
        (count == chosenCount && s->waitingSince() < chosen->waitingSince())) {
      chosen = s;
      chosenCount = count;
    }
  }
  if (chosen == nullptr) return false;
  log.note(QuietLog::Refused,
           "closed an idle connection of " + chosen->address() + " to admit " + address);
  chosen->closeNow();
  return true;
}

void Server::Impl::drain() {
  // Connections that completed before the signal but wait in the listen
  // queue are taken in like the others, so that a request they already
  // sent is answered rather than reset.
  beast::error_code ignored;
  // Without this, accept() below would block the loop once the queue is empty; now it returns an
  // error, which ends the loop.
  acceptor->non_blocking(true, ignored);
  while (true) {
    beast::error_code ec;
    tcp::socket socket = acceptor->accept(ec);
    if (ec) break;
    admit(std::move(socket));
  }
  draining = true;
  acceptor->close(ignored);
  acceptPause->cancel();
  // Iterates over a copy, so a session leaving `sessions` while it drains cannot invalidate the
  // iteration.
  const std::vector<Session*> all(sessions.begin(), sessions.end());
  for (Session* s : all) s->drain();
  std::lock_guard lock(mutex);
  // Set last, under the mutex: shutdown() must not take zero requests in flight as finished before
  // the queued connections have been admitted.
  drained = true;
  changed.notify_all();
}

void Server::Impl::closeAll() {
  const std::vector<Session*> all(sessions.begin(), sessions.end());
  for (Session* s : all) s->closeNow();
}

Server::Server(const ExploreOptions& options, const ServerLimits& limits)
    : impl_(std::make_unique<Impl>(options, limits)) {
  Impl& s = *impl_;
  for (const webassets::Asset& a : webassets::explorerAssets()) {
    s.assets.emplace(a.path, Impl::ServedAsset{a, entityTag(std::string(a.bytes())),
                                               webassets::contentTypeFor(a.path)});
  }
  if (!options.engineDir.empty()) {
    try {
      s.engine = webassets::readEnginePackage(options.engineDir, TERRAGRAM_VERSION);
    } catch (...) {
      // A throwing constructor means ~Server never runs, so the tile service is stopped here
      // before the exception leaves.
      s.tiles.stop();
      throw;
    }
    // `assets` is keyed by string_views into these strings. Growing the vector would move them and
    // could leave earlier keys dangling, so the space is reserved up front.
    s.enginePaths.reserve(s.engine.files.size());
    for (const webassets::PackageFile& f : s.engine.files) {
      const std::string& path = s.enginePaths.emplace_back("/engine/" + f.name);
      const webassets::Asset a{path, reinterpret_cast<const unsigned char*>(f.bytes.data()),
                               f.bytes.size()};
      s.assets.emplace(a.path,
                       Impl::ServedAsset{a, entityTag(f.bytes), webassets::contentTypeFor(path)});
    }
  }
  if (!options.accessLog.empty()) s.accessLog = std::make_unique<AccessLog>(options.accessLog);
  for (const std::string& proxy : options.trustedProxies) {
    beast::error_code bad;
    const asio::ip::address a = asio::ip::make_address(proxy, bad);
    if (bad) {
      s.tiles.stop();
      throw std::runtime_error("not a numeric address: " + proxy);
    }
    s.trustedProxies.push_back(a);
  }
  std::error_code exeError;
  // If the link cannot be read, the path is empty and startup carries on.
  PageConfig config = pageConfigFor(
      options.maxSize, std::filesystem::read_symlink("/proc/self/exe", exeError).string());
  if (!options.engineDir.empty()) {
    config.engine = std::string("engine/") + webassets::kEngineEntry;
    config.renderInBrowser = options.renderInBrowser;
  }
  s.configJson = pageConfigJson(config);

  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(options.bind, ec);
  if (ec) {
    s.tiles.stop();
    throw std::runtime_error("not a numeric address: " + options.bind);
  }
  const bool v6 = address.is_v6();

  // Every connection is a descriptor: stay clear of the process's limit.
  unsigned connections = limits.connections;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const rlim_t spare = 64;
    // A descriptor limit of 1024 allows at most 960 connections. At 80 or below the result is 16,
    // which also keeps the unsigned subtraction from wrapping.
    connections = files.rlim_cur > spare + 16
                      ? static_cast<unsigned>(std::min<rlim_t>(connections, files.rlim_cur - spare))
                      : 16;
  }
  s.connectionLimit = connections;

  s.io.emplace(1);
  s.work.emplace(s.io->get_executor());
  s.acceptor.emplace(*s.io);
  s.acceptPause.emplace(*s.io);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
  s.acceptor->open(endpoint.protocol(), ec);
  // Each step runs only if the previous ones succeeded, so `ec` still holds the first failure for
  // the message.
  if (!ec) s.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && v6) s.acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) s.acceptor->bind(endpoint, ec);
  if (!ec) s.acceptor->listen(1024, ec);
  if (ec) {
    s.tiles.stop();
    s.acceptor.reset();
    s.acceptPause.reset();
    s.work.reset();
    s.io.reset();
    throw std::runtime_error("cannot listen on " + options.bind + " port " +
                             std::to_string(options.port) + ": " + ec.message());
  }
  // Asked of the socket rather than taken from the options, because binding to port 0 lets the
  // system choose.
  const unsigned port = s.acceptor->local_endpoint().port();
  s.hostForUrl = (v6 ? "[" + options.bind + "]" : options.bind) + ":" + std::to_string(port);
  s.url = "http://" + s.hostForUrl + "/";
  // The first accept is queued before the thread exists, so the loop has work at once and nothing
  // races with this call.
  s.accept();
  s.running = true;
  s.loop = std::thread([&s] { s.io->run(); });
  logLine("listening on %s with %u rendering thread%s, %llu MB of tile cache, %u connections",
          s.url.c_str(), s.threads, s.threads == 1 ? "" : "s",
          static_cast<unsigned long long>(options.cacheMb), connections);
}

ServerLimits limitsFor(const ExploreOptions& options) {
  ServerLimits limits;
  limits.connections = options.maxConnections;
  limits.mapRenders = options.mapRenders;
  // Widened to 64 bits before multiplying; 128 becomes 131072 bytes per second, and 0 stays 0,
  // meaning no floor.
  limits.minRate = std::uint64_t{options.minRateKb} * 1024;
  return limits;
}

// No grace period here; after an explicit shutdown() this does nothing.
Server::~Server() { shutdown(0); }

const std::string& Server::url() const { return impl_->url; }

void Server::shutdown(double graceSeconds) {
  Impl& s = *impl_;
  if (!s.running) return;
  s.running = false;
  const auto started = Clock::now();
  // No new connections, no new requests; idle connections close now.
  asio::post(*s.io, [&s] { s.drain(); });
  const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(graceSeconds));
  unsigned unfinished = 0;
  {
    std::unique_lock lock(s.mutex);
    // Returns early once the loop has drained and no request is left; otherwise the deadline ends
    // the wait, and the remaining requests are reported as cut short.
    s.changed.wait_until(lock, deadline, [&s] { return s.drained && s.requestsInFlight == 0; });
    unfinished = s.requestsInFlight;
    s.shutDown = true;
  }
  // Whatever is left: queued tiles are answered 503 and map renders end.
  s.tiles.stop();
  {
    std::unique_lock lock(s.mutex);
    for (const std::weak_ptr<MapStream>& weak : s.streams) {
      if (std::shared_ptr<MapStream> stream = weak.lock()) stream->cancel();
    }
    // A cancelled render stops at its next band, so this wait is short.
    s.changed.wait(lock, [&s] { return s.mapRendersRunning == 0; });
  }
  // Sessions belong to the loop thread, so they are closed there; stop() then makes run() return
  // even if handlers are still pending.
  asio::post(*s.io, [&s] {
    s.closeAll();
    s.work.reset();
    s.io->stop();
  });
  s.loop.join();
  // Destroys the handlers that never ran, and with them their sessions.
  s.acceptor.reset();
  // The timer and acceptor refer to the io_context, so they go before it.
  s.acceptPause.reset();
  s.io.reset();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const TileServiceStats stats = s.tiles.stats();
  logLine(
      "stopped in %.3f s (%u requests cut short); tiles rendered %llu, joined %llu, dropped %llu, "
      "refused %llu; %s",
      seconds, unfinished, static_cast<unsigned long long>(stats.rendered),
      static_cast<unsigned long long>(stats.joined), static_cast<unsigned long long>(stats.dropped),
      static_cast<unsigned long long>(stats.refused), s.log.summary().c_str());
}

}  // namespace terragram::explore
