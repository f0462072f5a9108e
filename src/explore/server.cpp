#include "explore/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "explore/assets.h"
#include "explore/disconnect_watch.h"
#include "explore/map_stream.h"
#include "explore/routes.h"
#include "explore/tile_cache.h"
#include "explore/tile_render.h"
#include "explore/tile_service.h"
#include "shell/version.h"

namespace terragram::explore {
namespace {

constexpr const char* kImmutable = "public, max-age=31536000, immutable";
constexpr std::size_t kStreamBlock = 64 * 1024;

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "terragram-explore: %s\n", line);
}

void mhdLog(void*, const char* format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  std::size_t n = std::strlen(line);
  while (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
  std::fprintf(stderr, "terragram-explore: %s\n", line);
}

// Does an If-None-Match header name `etag`? Weak comparison, as for GET.
bool matchesEtag(const char* header, const std::string& etag) {
  if (header == nullptr) return false;
  std::string_view list(header);
  const std::string_view opaque = std::string_view(etag);
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view tag = list.substr(0, comma);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == opaque) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct RequestContext;

}  // namespace

struct Server::Impl {
  Impl(const ExploreOptions& o, const ServerLimits& l)
      : options(o),
        limits(l),
        threads(renderThreads(o)),
        cache(o.cacheMb << 20),
        tiles(threads, l.renderQueue, cache, [](const TileKey& key) { return renderTilePng(key); }) {}

  ExploreOptions options;
  ServerLimits limits;
  unsigned threads;
  TileCache cache;
  TileService tiles;
  DisconnectWatch watch;
  struct ServedAsset {
    const Asset* asset;
    std::string etag;
    std::string_view type;
  };
  std::unordered_map<std::string_view, ServedAsset> assets;
  std::string url, hostForUrl, configJson;
  MHD_Daemon* daemon = nullptr;

  std::mutex mutex;
  std::condition_variable changed;
  unsigned requestsInFlight = 0;
  unsigned mapRendersRunning = 0;
  std::vector<std::weak_ptr<MapStream>> streams;
  bool shutDown = false;

  MHD_Result handle(RequestContext& ctx, MHD_Connection* c, const char* method);
  MHD_Result serveTile(RequestContext& ctx, MHD_Connection* c);
  MHD_Result serveMap(MHD_Connection* c, bool head, std::optional<HeightFormat> heights);
  MHD_Result serveTileJson(const Route& route, MHD_Connection* c);
  MHD_Result serveAsset(const std::string& path, MHD_Connection* c);
};

namespace {

struct RequestContext {
  RequestContext(Server::Impl* s, MHD_Connection* c, const char* uri)
      : server(s), connection(c), rawUri(uri ? uri : "") {}

  Server::Impl* server;
  MHD_Connection* connection;
  std::string rawUri;
  enum class Phase { New, HeadersRead, Waiting, Woken, HungUp } phase = Phase::New;
  Route route;
  TileWaiter waiter;
  std::uint64_t watchId = 0;
  std::shared_ptr<const EncodedTile> held;  // the bytes of a response in flight
};

void commonHeaders(MHD_Response* r) {
  MHD_add_response_header(r, "Access-Control-Allow-Origin", "*");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
}

MHD_Result sendError(MHD_Connection* c, const HttpError& error) {
  const std::string body = error.message + "\n";
  MHD_Response* r =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  commonHeaders(r);
  MHD_add_response_header(r, "Content-Type", "text/plain; charset=utf-8");
  MHD_add_response_header(r, "Cache-Control", "no-store");
  if (error.status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, "Allow", "GET, HEAD");
  if (error.status == MHD_HTTP_SERVICE_UNAVAILABLE) MHD_add_response_header(r, "Retry-After", "1");
  const MHD_Result ret = MHD_queue_response(c, error.status, r);
  MHD_destroy_response(r);
  return ret;
}

// A body that outlives the response (static, or held by the request).
MHD_Result sendBody(MHD_Connection* c, const void* data, std::size_t size, std::string_view type,
                    const std::string& etag, const char* cacheControl) {
  const bool notModified =
      !etag.empty() &&
      matchesEtag(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH),
                  etag);
  MHD_Response* r = notModified ? MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT)
                                : MHD_create_response_from_buffer(size, const_cast<void*>(data),
                                                                  MHD_RESPMEM_PERSISTENT);
  if (r == nullptr) return MHD_NO;
  commonHeaders(r);
  if (!notModified) MHD_add_response_header(r, "Content-Type", std::string(type).c_str());
  if (!etag.empty()) MHD_add_response_header(r, "ETag", etag.c_str());
  MHD_add_response_header(r, "Cache-Control", cacheControl);
  const MHD_Result ret = MHD_queue_response(c, notModified ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ret;
}

MHD_Result sendText(MHD_Connection* c, const std::string& body, const char* type,
                    const char* cacheControl, const char* vary = nullptr) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  commonHeaders(r);
  MHD_add_response_header(r, "Content-Type", type);
  MHD_add_response_header(r, "Cache-Control", cacheControl);
  if (vary) MHD_add_response_header(r, "Vary", vary);
  const MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ret;
}

MHD_Result sendTile(RequestContext& ctx, MHD_Connection* c) {
  ctx.held = ctx.waiter.tile;
  return sendBody(c, ctx.held->png.data(), ctx.held->png.size(), "image/png", ctx.held->etag,
                  kImmutable);
}

// On a rendering thread: the tile is ready (or failed); the request is
// still suspended, so the context is alive until the resume below.
void wakeTile(void* arg) {
  auto* ctx = static_cast<RequestContext*>(arg);
  ctx->server->watch.unwatch(ctx->watchId);
  ctx->watchId = 0;
  ctx->phase = RequestContext::Phase::Woken;
  MHD_resume_connection(ctx->connection);
}

// On the watching thread: the client hung up while its tile was queued.
// (Its watch has ended; unwatching it again does nothing.)
void hangUp(void* arg) {
  auto* ctx = static_cast<RequestContext*>(arg);
  if (ctx->server->tiles.cancel(ctx->waiter)) {
    ctx->phase = RequestContext::Phase::HungUp;
    MHD_resume_connection(ctx->connection);
  }
}

struct StreamResponse {
  std::shared_ptr<MapStream> stream;
  MHD_Connection* connection;
};

ssize_t readStream(void* cls, std::uint64_t, char* buffer, std::size_t max) {
  auto* r = static_cast<StreamResponse*>(cls);
  const long n = r->stream->read(
      buffer, max, [](void* c) { MHD_suspend_connection(static_cast<MHD_Connection*>(c)); },
      [](void* c) { MHD_resume_connection(static_cast<MHD_Connection*>(c)); }, r->connection);
  if (n == MapStream::kEnd) return MHD_CONTENT_READER_END_OF_STREAM;
  if (n == MapStream::kFailed) return MHD_CONTENT_READER_END_WITH_ERROR;
  return n;
}

void freeStream(void* cls) {
  auto* r = static_cast<StreamResponse*>(cls);
  r->stream->cancel();
  delete r;
}

ssize_t emptyStream(void*, std::uint64_t, char*, std::size_t) {
  return MHD_CONTENT_READER_END_OF_STREAM;
}

// The request target ends where the library cut the request line before
// " HTTP/": a target that ends sooner held a NUL byte, which would make
// "/health<NUL>junk" pass for "/health". The line is still whole in the
// library's read buffer when this callback runs.
bool targetHasNul(const char* uri) {
  return std::memcmp(uri + std::strlen(uri) + 1, "HTTP/", 5) != 0;
}

void* onRequestStart(void* cls, const char* uri, MHD_Connection* c) {
  auto* server = static_cast<Server::Impl*>(cls);
  {
    std::lock_guard lock(server->mutex);
    ++server->requestsInFlight;
  }
  const bool usable = uri != nullptr && !targetHasNul(uri);
  return new RequestContext(server, c, usable ? uri : "\x01");  // never a served path
}

void onRequestDone(void*, MHD_Connection*, void** conCls, MHD_RequestTerminationCode) {
  auto* ctx = static_cast<RequestContext*>(*conCls);
  if (ctx == nullptr) return;
  *conCls = nullptr;
  Server::Impl* server = ctx->server;
  if (ctx->phase == RequestContext::Phase::Waiting) {
    server->watch.unwatch(ctx->watchId);
    server->tiles.cancel(ctx->waiter);
  }
  delete ctx;
  std::lock_guard lock(server->mutex);
  --server->requestsInFlight;
  server->changed.notify_all();
}

MHD_Result onRequest(void*, MHD_Connection* c, const char*, const char* method, const char*,
                     const char*, std::size_t* uploadSize, void** conCls) {
  auto* ctx = static_cast<RequestContext*>(*conCls);
  if (ctx == nullptr) return MHD_NO;
  switch (ctx->phase) {
    case RequestContext::Phase::New:
      // Answered on the next call, once the whole request is in: the
      // library keeps the connection open only for a response queued then.
      // Other methods are refused at once (and the connection closed).
      if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
          std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        return sendError(c, {MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD are allowed"});
      }
      ctx->phase = RequestContext::Phase::HeadersRead;
      return MHD_YES;
    case RequestContext::Phase::HeadersRead:
      if (*uploadSize != 0) {
        *uploadSize = 0;  // a body on GET means nothing here
        return MHD_YES;
      }
      break;
    case RequestContext::Phase::Woken:
      if (ctx->waiter.tile) return sendTile(*ctx, c);
      return sendError(c, ctx->waiter.error);
    case RequestContext::Phase::HungUp:
      return MHD_NO;
    case RequestContext::Phase::Waiting:
      return MHD_YES;
  }
  return ctx->server->handle(*ctx, c, method);
}

}  // namespace

MHD_Result Server::Impl::handle(RequestContext& ctx, MHD_Connection* c, const char* method) {
  const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  const std::string_view raw(ctx.rawUri);
  ctx.route = routeFor(raw.substr(0, raw.find('?')));
  const Route& route = ctx.route;
  switch (route.kind) {
    case Route::Kind::Error:
      return sendError(c, route.error);
    case Route::Kind::Health:
      return sendText(c, "ok\n", "text/plain; charset=utf-8", "no-store");
    case Route::Kind::Config:
      return sendText(c, configJson, "application/json", "no-cache");
    case Route::Kind::Asset:
      return serveAsset(route.asset, c);
    case Route::Kind::TileJson:
      return serveTileJson(route, c);
    case Route::Kind::Map:
      return serveMap(c, head, route.heights);
    case Route::Kind::Tile:
      return serveTile(ctx, c);
  }
  return MHD_NO;
}

MHD_Result Server::Impl::serveTile(RequestContext& ctx, MHD_Connection* c) {
  ctx.waiter.wake = &wakeTile;
  ctx.waiter.arg = &ctx;
  if (std::shared_ptr<const EncodedTile> hit = cache.find(ctx.route.tile.packed())) {
    ctx.waiter.tile = std::move(hit);
    return sendTile(ctx, c);
  }
  // Suspended before the render is queued, so that the wake-up, which
  // resumes, always comes after the suspension.
  MHD_suspend_connection(c);
  ctx.phase = RequestContext::Phase::Waiting;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) ctx.watchId = watch.watch(info->connect_fd, &hangUp, &ctx);
  switch (tiles.request(ctx.route.tile, ctx.waiter)) {
    case TileService::Outcome::Queued:
      return MHD_YES;
    case TileService::Outcome::Ready:
      break;
    case TileService::Outcome::Full:
      ctx.waiter.error = {MHD_HTTP_SERVICE_UNAVAILABLE, "too many tiles are waiting to be rendered"};
      break;
    case TileService::Outcome::Stopped:
      ctx.waiter.error = {MHD_HTTP_SERVICE_UNAVAILABLE, "the server is shutting down"};
      break;
  }
  watch.unwatch(ctx.watchId);
  ctx.watchId = 0;
  ctx.phase = RequestContext::Phase::Woken;
  MHD_resume_connection(c);
  return MHD_YES;
}

MHD_Result Server::Impl::serveMap(MHD_Connection* c, bool head,
                                  std::optional<HeightFormat> heights) {
  HttpError error;
  std::optional<MapRequest> request = parseMapRequest(
      [c](const char* name) { return MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name); },
      options.maxSize, error);
  if (!request) return sendError(c, error);
  request->heights = heights;
  MHD_Response* r = nullptr;
  if (head) {
    r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &emptyStream, nullptr,
                                          nullptr);
  } else {
    std::shared_ptr<MapStream> stream;
    {
      std::lock_guard lock(mutex);
      if (shutDown || mapRendersRunning >= limits.mapRenders) {
        return sendError(c, {MHD_HTTP_SERVICE_UNAVAILABLE, "too many maps are being rendered"});
      }
      ++mapRendersRunning;
      stream = MapStream::start(*request, threads, [this] {
        std::lock_guard done(mutex);
        --mapRendersRunning;
        changed.notify_all();
      });
      std::erase_if(streams, [](const std::weak_ptr<MapStream>& s) { return s.expired(); });
      streams.push_back(stream);
    }
    auto* cls = new StreamResponse{stream, c};
    r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &readStream, cls,
                                          &freeStream);
    if (r == nullptr) freeStream(cls);
  }
  if (r == nullptr) return MHD_NO;
  commonHeaders(r);
  MHD_add_response_header(r, "Content-Type",
                          heights == HeightFormat::Tiff ? "image/tiff" : "image/png");
  if (heights) {
    MHD_add_response_header(r, "Content-Disposition",
                            heights == HeightFormat::Tiff
                                ? "attachment; filename=\"terragram-heights.tif\""
                                : "attachment; filename=\"terragram-heights.png\"");
  }
  MHD_add_response_header(r, "Cache-Control", kImmutable);
  const MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ret;
}

MHD_Result Server::Impl::serveTileJson(const Route& route, MHD_Connection* c) {
  std::string host = hostForUrl;
  if (const char* given = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST)) {
    const std::optional<std::string> valid = validHost(given);
    if (!valid) return sendError(c, {MHD_HTTP_BAD_REQUEST, "the Host header is not a valid host"});
    host = *valid;
  }
  const std::string json = tileJson(route.tile, "http://" + host);
  return sendText(c, json, "application/json", "no-cache", "Host");
}

MHD_Result Server::Impl::serveAsset(const std::string& path, MHD_Connection* c) {
  const auto it = assets.find(path);
  if (it == assets.end()) return sendError(c, {MHD_HTTP_NOT_FOUND, "not found"});
  const ServedAsset& a = it->second;
  return sendBody(c, a.asset->data, a.asset->size, a.type, a.etag, "no-cache");
}

Server::Server(const ExploreOptions& options, const ServerLimits& limits)
    : impl_(std::make_unique<Impl>(options, limits)) {
  Impl& s = *impl_;
  for (const Asset& a : embeddedAssets()) {
    s.assets.emplace(a.path, Impl::ServedAsset{&a, entityTag(std::string(
                                                       reinterpret_cast<const char*>(a.data), a.size)),
                                               contentTypeFor(a.path)});
  }
  s.configJson = "{\"maxSize\":" + std::to_string(options.maxSize) + ",\"version\":\"" +
                 std::string(vnum) + "\"}";

  sockaddr_storage address{};
  bool v6 = false;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, options.bind.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(options.port);
  } else if (inet_pton(AF_INET6, options.bind.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(options.port);
    v6 = true;
  } else {
    throw std::runtime_error("not a numeric address: " + options.bind);
  }

  // Every connection is a descriptor: stay clear of the process's limit.
  unsigned connections = limits.connections;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const rlim_t spare = 64;
    connections = files.rlim_cur > spare + 16
                      ? static_cast<unsigned>(std::min<rlim_t>(connections, files.rlim_cur - spare))
                      : 16;
  }

  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (v6) flags |= MHD_USE_IPv6;
  s.daemon = MHD_start_daemon(
      flags, options.port, nullptr, nullptr, &onRequest, nullptr,
      MHD_OPTION_EXTERNAL_LOGGER, &mhdLog, nullptr,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
      MHD_OPTION_CONNECTION_LIMIT, connections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.perAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds,
      MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u,
      MHD_OPTION_STRICT_FOR_CLIENT, 1,
      MHD_OPTION_URI_LOG_CALLBACK, &onRequestStart, &s,
      MHD_OPTION_NOTIFY_COMPLETED, &onRequestDone, &s,
      MHD_OPTION_END);
  if (s.daemon == nullptr) {
    s.tiles.stop();
    throw std::runtime_error("cannot listen on " + options.bind + " port " +
                             std::to_string(options.port));
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
  const unsigned port = info != nullptr ? info->port : options.port;
  s.hostForUrl = (v6 ? "[" + options.bind + "]" : options.bind) + ":" + std::to_string(port);
  s.url = "http://" + s.hostForUrl + "/";
  logLine("listening on %s with %u rendering threads, %llu MB of tile cache, %u connections",
          s.url.c_str(), s.threads, static_cast<unsigned long long>(options.cacheMb), connections);
}

Server::~Server() { shutdown(0); }

const std::string& Server::url() const { return impl_->url; }

void Server::shutdown(double graceSeconds) {
  Impl& s = *impl_;
  if (s.daemon == nullptr) return;
  const MHD_socket listener = MHD_quiesce_daemon(s.daemon);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(graceSeconds);
  {
    std::unique_lock lock(s.mutex);
    s.changed.wait_until(lock, deadline, [&s] { return s.requestsInFlight == 0; });
    s.shutDown = true;
  }
  // Nothing may stay suspended when the event loop stops: queued tiles are
  // answered 503 and map renders end, which resumes their connections.
  s.tiles.stop();
  {
    std::unique_lock lock(s.mutex);
    for (const std::weak_ptr<MapStream>& weak : s.streams) {
      if (std::shared_ptr<MapStream> stream = weak.lock()) stream->cancel();
    }
    // A cancelled render stops at its next band, so this wait is short.
    s.changed.wait(lock, [&s] { return s.mapRendersRunning == 0; });
  }
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
  if (listener != MHD_INVALID_SOCKET) close(listener);
  const TileServiceStats stats = s.tiles.stats();
  logLine("stopped; tiles rendered %llu, joined %llu, dropped %llu, refused %llu",
          static_cast<unsigned long long>(stats.rendered),
          static_cast<unsigned long long>(stats.joined),
          static_cast<unsigned long long>(stats.dropped),
          static_cast<unsigned long long>(stats.refused));
}

}  // namespace terragram::explore
