// What the explorer's HTTP server shares between its parts: the listening
// socket and event loop, the tile service and cache, the embedded files,
// the limits, and the counts that the sessions, the rendering threads and
// the thread that stops the server read and change.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "explore/access_log.h"
#include "explore/map_stream.h"
#include "explore/quiet_log.h"
#include "explore/request_checks.h"
#include "explore/server.h"
#include "explore/tile_cache.h"
#include "explore/tile_render.h"
#include "explore/tile_service.h"
#include "webassets/assets.h"
#include "webassets/engine_package.h"

namespace terragram::explore {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Session;

struct Server::Impl {
  Impl(const ExploreOptions& o, const ServerLimits& l)
      : options(o),
        limits(l),
        threads(renderThreads(o)),
        cache(o.cacheMb << 20),
        tiles(threads, l.renderQueue, cache,
              [](const TileKey& key) { return renderTilePng(key); }) {}

  ExploreOptions options;
  ServerLimits limits;
  RequestLimits requestLimits;
  unsigned threads;
  unsigned connectionLimit = 0;
  TileCache cache;
  TileService tiles;
  std::unique_ptr<AccessLog> accessLog;
  std::vector<asio::ip::address> trustedProxies;
  struct ServedAsset {
    webassets::Asset asset;
    std::string etag;
    std::string_view type;
  };
  std::unordered_map<std::string_view, ServedAsset> assets;
  // The JavaScript package (--engine) and its paths under /engine/, which
  // `assets` refers to.
  webassets::EnginePackage engine;
  std::vector<std::string> enginePaths;
  std::string url, hostForUrl, configJson;

  // Shared with the rendering threads and the thread that stops the server.
  std::mutex mutex;
  std::condition_variable changed;
  unsigned requestsInFlight = 0;
  unsigned mapRendersRunning = 0;
  std::unordered_map<std::string, unsigned> mapRendersByAddress;
  bool drained = false;  // the loop has stopped taking requests
  std::vector<std::weak_ptr<MapStream>> streams;
  bool shutDown = false;

  // The event loop's own (touched on its thread only, or after it ended).
  std::unordered_set<Session*> sessions;
  std::unordered_map<std::string, unsigned> perAddress;
  bool draining = false;  // no new requests: answers close their connection
  QuietLog log;
  std::uint64_t connectionsRefused = 0;

  std::optional<asio::io_context> io;
  // Keeps the loop running while requests are parked with no socket
  // operation pending (a tile render or a map band on its way).
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptPause;
  std::thread loop;
  bool running = false;

  void accept();
  void admit(tcp::socket socket);
  bool makeRoomFor(const std::string& address, unsigned fromThere);
  void drain();
  void closeAll();

  void requestBegins() {
    std::lock_guard lock(mutex);
    ++requestsInFlight;
  }
  void requestEnds() {
    std::lock_guard lock(mutex);
    --requestsInFlight;
    changed.notify_all();
  }
};

}  // namespace terragram::explore
