// The routes' handlers: what a session does with a request it has read.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "explore/map_stream.h"
#include "explore/page_config.h"
#include "explore/routes.h"
#include "explore/session.h"
#include "explore/tile_render.h"
#include "webassets/assets.h"

namespace terragram::explore {

// Settles the client's address, checks the target, then dispatches on the path alone. Only the map
// routes decode the query; the others ignore it.
void Session::handle() {
  state_ = State::Handling;
  const http::request<http::string_body>& req = parser_->get();
  if (fromTrustedProxy()) {
    // The last entry of X-Forwarded-For is the one the proxy added.
    std::string_view forwarded;
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it)
      forwarded = it->value();
    // With no comma rfind() gives npos, and npos + 1 wraps to 0, which keeps the whole value.
    forwarded = forwarded.substr(forwarded.rfind(',') + 1);
    while (!forwarded.empty() && (forwarded.front() == ' ' || forwarded.front() == '\t'))
      forwarded.remove_prefix(1);
    while (!forwarded.empty() && (forwarded.back() == ' ' || forwarded.back() == '\t'))
      forwarded.remove_suffix(1);
    beast::error_code bad;
    const asio::ip::address client = asio::ip::make_address(forwarded, bad);
    // An entry that is not a plain IP address leaves client_ as it was. client_ is the key under
    // which serveMap() counts a client's running renders, while the log line below uses address_.
    if (!bad) client_ = client.to_string();
  }
  // The flag can only go from true to false here: once the session has decided to close, a request
  // cannot reopen the matter.
  keepAlive_ = keepAlive_ && req.keep_alive();
  const std::string_view target = req.target();
  if (std::optional<Refusal> r = checkTarget(target, server_.requestLimits)) {
    server_.log.note(r->error.status == 414 ? QuietLog::UriTooLong : QuietLog::HeaderTooLarge,
                     r->error.message + " from " + address_);
    return refuse(*r);
  }
  const auto question = target.find('?');
  // When there is no '?', question is npos and substr() yields the whole target.
  const Route route = routeFor(target.substr(0, question));
  switch (route.kind) {
    case Route::Kind::Error:
      return sendError(route.error);
    case Route::Kind::Health:
      return sendText("ok\n", "text/plain; charset=utf-8", "no-store");
    case Route::Kind::Config:
      return sendText(server_.configJson, "application/json", "no-cache");
    case Route::Kind::Asset:
      return serveAsset(route.asset);
    case Route::Kind::TileJson:
      return serveTileJson(route);
    case Route::Kind::Map: {
      HttpError error;
      const std::optional<QueryParameters> query = decodeQuery(
          question == std::string_view::npos ? std::string_view() : target.substr(question + 1),
          error);
      if (!query) return sendError(error);
      return serveMap(*query, route.heights);
    }
    case Route::Kind::Tile:
      // Kept in the session because a queued tile is sent after this call has returned.
      tileKey_ = route.tile;
      return serveTile();
  }
}

// Answers from the cache when it can; otherwise registers waiter_ with the tile service and
// returns, leaving wakeTile to resume the session. The other outcomes are answered before
// returning.
void Session::serveTile() {
  waiter_.tile.reset();
  waiter_.wake = &Session::wakeTile;
  waiter_.arg = this;
  if (std::shared_ptr<const EncodedTile> hit = server_.cache.find(tileKey_.packed())) {
    waiter_.tile = std::move(hit);
    return sendTile();
  }
  state_ = State::Waiting;
  // waiter_.arg is a raw pointer to this session, so the session holds a reference to itself while
  // it is queued. It is taken before request(), since the service may use the waiter from then on.
  waitSelf_ = shared_from_this();
  switch (server_.tiles.request(tileKey_, waiter_)) {
    case TileService::Outcome::Queued:
      return watchForHangUp();
    case TileService::Outcome::Ready:
      break;
    case TileService::Outcome::Full:
      waiter_.error = {503, "too many tiles are waiting to be rendered"};
      break;
    case TileService::Outcome::Stopped:
      waiter_.error = {503, "the server is shutting down"};
      break;
  }
  // Nothing is queued on this path, so the self-reference is dropped; left in place, it would keep
  // the session alive for good.
  waitSelf_.reset();
  state_ = State::Handling;
  if (waiter_.tile) return sendTile();
  sendError(waiter_.error);
}

// Validates the query, claims a render slot, starts the stream and writes the header; pumpMap()
// then sends the body. Parameter errors must be found before the header goes out, because the
// status cannot change afterwards.
void Session::serveMap(const QueryParameters& query, std::optional<HeightFormat> heights) {
  HttpError error;
  std::optional<MapRequest> request = parseMapRequest(
      [&query](const char* name) -> const char* {
        // The returned pointer refers to a string inside query, which outlives the parse.
        for (const auto& [key, value] : query) {
          if (key == name) return value.c_str();
        }
        return nullptr;
      },
      server_.options.maxSize, error);
  if (!request) return sendError(error);
  request->heights = heights;
  auto res = std::make_shared<http::response<http::empty_body>>();
  common(*res, http::status::ok);
  res->set(http::field::content_type, heights == HeightFormat::Tiff ? "image/tiff" : "image/png");
  if (heights) {
    res->set(http::field::content_disposition,
             heights == HeightFormat::Tiff ? "attachment; filename=\"terragram-heights.tif\""
                                           : "attachment; filename=\"terragram-heights.png\"");
  }
  res->set(http::field::cache_control, kImmutable);
  // HEAD is answered after the parameters are checked but before a slot is taken, so it reports
  // bad input like GET without starting a render.
  if (head_) return send(std::move(res), false);
  {
    Server::Impl& s = server_;
    // The limits are tested and the counters raised under one lock, so two sessions cannot both
    // take the last slot.
    std::lock_guard lock(s.mutex);
    // The slots are shared: one address never holds more than its share,
    // so that another always finds one free or freeing.
    const unsigned share = std::max(1u, s.limits.mapRenders / 2);
    const auto held = s.mapRendersByAddress.find(client_);
    if (s.shutDown || s.mapRendersRunning >= s.limits.mapRenders ||
        (held != s.mapRendersByAddress.end() && held->second >= share)) {
      return sendError({503, s.mapRendersRunning >= s.limits.mapRenders
                                 ? "too many maps are being rendered"
                                 : "this client already has its share of map renders running"});
    }
    ++s.mapRendersRunning;
    ++s.mapRendersByAddress[client_];
    // The callback locks the same mutex that is held here, so start() must not run it before
    // returning. The address is copied because client_ may change with a later request on this
    // connection, and the session may be gone by then.
    stream_ = MapStream::start(*request, s.threads, [&s, address = client_] {
      std::lock_guard done(s.mutex);
      --s.mapRendersRunning;
      // An entry is erased when its count reaches 0, so the table holds only addresses with a
      // render running.
      if (const auto it = s.mapRendersByAddress.find(address); --it->second == 0) {
        s.mapRendersByAddress.erase(it);
      }
      s.changed.notify_all();
    });
    // The list does not own the streams; entries of finished ones are dropped whenever a new one
    // is added.
    std::erase_if(s.streams, [](const std::weak_ptr<MapStream>& w) { return w.expired(); });
    s.streams.push_back(stream_);
  }
  chunk_.resize(kStreamBlock);
  // The encoded size is not known before rendering ends, so the body goes out in chunks.
  res->chunked(true);
  setConnection(*res);
  closeAfter_ = !res->keep_alive();
  state_ = State::Streaming;
  rateSeconds_ = server_.limits.rateGraceSeconds;
  // Logged when the response starts, so the line says 200 even if the client leaves midway.
  logAccess(200);
  auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*res);
  armTimer(idle());
  http::async_write_header(
      socket_, *serializer,
      [self = shared_from_this(), res, serializer](const beast::error_code& ec, std::size_t) {
        self->timer_.cancel();
        if (ec) {
          // Without the cancel, a render whose client has gone would go on using its slot.
          self->stream_->cancel();
          self->endRequest();
          return self->closeNow();
        }
        self->pumpMap();
      });
}

// Absolute URLs: the configured public URL; else the Host header, and the
// forwarded headers only from a proxy the server was told to trust.
void Session::serveTileJson(const Route& route) {
  // A configured public URL makes the answer independent of the request's headers, so no header
  // names are passed on.
  if (!server_.options.publicUrl.empty()) {
    return sendText(tileJson(route.tile, server_.options.publicUrl), "application/json",
                    "no-cache");
  }
  const auto& req = parser_->get();
  // A repeated forwarded header counts as one list, in order.
  const auto header = [&req](auto field) -> std::optional<std::string> {
    std::optional<std::string> joined;
    for (auto [it, end] = req.equal_range(field); it != end; ++it) {
      joined = joined ? *joined + "," + std::string(it->value()) : std::string(it->value());
    }
    return joined;
  };
  const auto& trusted = server_.trustedProxies;
  const bool fromProxy = fromTrustedProxy();
  const std::optional<std::string> host = header(http::field::host);
  const std::optional<std::string> forwardedHost =
      fromProxy ? header("X-Forwarded-Host") : std::nullopt;
  const std::optional<std::string> forwardedProto =
      fromProxy ? header("X-Forwarded-Proto") : std::nullopt;
  RequestHeaders headers;
  // These pointers borrow from the optionals above, which must stay in scope until publicBaseUrl()
  // returns.
  headers.host = host ? host->c_str() : nullptr;
  headers.forwardedHost = forwardedHost ? forwardedHost->c_str() : nullptr;
  headers.forwardedProto = forwardedProto ? forwardedProto->c_str() : nullptr;
  HttpError error;
  const std::optional<std::string> base = publicBaseUrl(headers, server_.hostForUrl, error);
  if (!base) return sendError(error);
  // The last argument names the request headers the answer can depend on. The forwarded ones are
  // listed whenever trusted proxies are configured, even if this peer is not one of them.
  sendText(tileJson(route.tile, *base), "application/json", "no-cache",
           trusted.empty() ? "Host" : "Host, X-Forwarded-Host, X-Forwarded-Proto");
}

void Session::serveAsset(const std::string& path) {
  // The path is only a key into the asset table; no file is opened by it here.
  const auto it = server_.assets.find(path);
  if (it == server_.assets.end()) return sendError({404, "not found"});
  const Server::Impl::ServedAsset& a = it->second;
  sendBody(a.asset.data, a.asset.size, a.type, a.etag, "no-cache");
}

}  // namespace terragram::explore
