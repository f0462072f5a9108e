#include "explore/server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "explore/access_log.h"
#include "explore/map_stream.h"
#include "explore/page_config.h"
#include "explore/quiet_log.h"
#include "explore/request_checks.h"
#include "explore/routes.h"
#include "explore/tile_cache.h"
#include "explore/tile_render.h"
#include "explore/tile_service.h"
#include "webassets/assets.h"

namespace terragram::explore {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kImmutable = "public, max-age=31536000, immutable";
constexpr std::size_t kStreamBlock = 64 * 1024;
// What a connection may have buffered: a whole header and some of the next.
constexpr std::size_t kBufferLimit = 32 * 1024;
// After a response that closes the connection, what the client still sends
// is read and dropped for this long (at most kLingerBytes), so that the
// close does not reset the connection before the client has read the answer.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr auto kDrainRead = std::chrono::seconds(1);
// What the access log shows of a request line the parser refused.
constexpr std::size_t kLoggedLineBytes = 1024;

// Does an If-None-Match header name `etag`? Weak comparison, as for GET.
bool matchesEtag(std::string_view list, const std::string& etag) {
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

bool isHttpError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category();
}

class Session;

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

namespace {

// One connection: reads a request, answers it, and either reads the next
// or closes. Owned by the handlers of its pending operations (and, while a
// tile render or a map stream holds a pointer to it, by itself).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& server, tcp::socket socket, asio::ip::address peer, std::string address)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()),
        peer_(peer), address_(std::move(address)) {
    server_.sessions.insert(this);
    ++server_.perAddress[address_];
  }

  ~Session() {
    if (stream_) stream_->cancel();
    if (inRequest_) {
      logUnanswered();
      server_.requestEnds();
    }
    leave();
  }

  void start() { readRequest(); }

  const std::string& address() const { return address_; }
  // Waiting for a request (or for the rest of one that has begun to
  // arrive), not serving one: what may be closed to make room.
  bool waitingForRequest() const { return state_ == State::Reading && !inRequest_; }
  Clock::time_point waitingSince() const { return waitingSince_; }

  // The server stops taking requests: a connection between requests closes
  // now; one with a request in hand finishes it and then closes. The read
  // is cancelled and onHeader decides: a request that has begun to arrive
  // counts as in flight and has a second to arrive whole (else 408).
  void drain() {
    if (state_ != State::Reading) return;
    drainCheck_ = true;
    beginRequest();  // until onHeader has looked
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  void closeNow() {
    state_ = State::Closed;
    beast::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    leave();
  }

 private:
  enum class State { Reading, ReadingBody, Handling, Waiting, Writing, Streaming, Lingering, Closed };

  // No longer counted among the connections (its socket is closed, though
  // handlers of its last operations may still hold it).
  void leave() {
    if (left_) return;
    left_ = true;
    server_.sessions.erase(this);
    const auto it = server_.perAddress.find(address_);
    if (it != server_.perAddress.end() && --it->second == 0) server_.perAddress.erase(it);
  }

  // Cancels the socket's pending operations (marking timedOut_) if they
  // have not completed within `timeout`; every completion cancels the timer.
  void armTimer(Clock::duration timeout) {
    timedOut_ = false;
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (ec || self->state_ == State::Closed) return;
      self->timedOut_ = true;
      beast::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  std::chrono::seconds idle() const { return std::chrono::seconds(server_.limits.idleSeconds); }

  void readRequest() {
    if (server_.draining) return closeNow();
    state_ = State::Reading;
    client_ = address_;
    waitingSince_ = Clock::now();
    logged_ = false;
    version_ = 11;
    head_ = false;
    keepAlive_ = true;
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.requestLimits.headerBytes));
    parser_->body_limit(server_.requestLimits.bodyBytes);
    armTimer(idle());
    readHeader();
  }

  void readHeader() {
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(const beast::error_code& ec) {
    timer_.cancel();
    if (state_ == State::Closed) return;
    if (ec == asio::error::operation_aborted && drainCheck_ && !timedOut_) {
      drainCheck_ = false;
      beast::error_code e;
      if (buffer_.size() == 0 && !parser_->got_some() && (socket_.available(e) == 0 || e)) {
        endRequest();
        return closeNow();
      }
      armTimer(kDrainRead);
      return readHeader();
    }
    if (ec) return onReadFailed(ec);
    beginRequest();
    const http::request<http::string_body>& req = parser_->get();
    version_ = req.version();
    head_ = req.method() == http::verb::head;
    if (std::optional<Refusal> r =
            checkHeader(req.version(), req.method_string(), req.base(), server_.requestLimits)) {
      if (r->error.status != 405) {
        const QuietLog::Kind kind = r->error.status == 505   ? QuietLog::BadVersion
                                    : r->error.status == 431 ? QuietLog::HeaderTooLarge
                                                             : QuietLog::BadRequest;
        server_.log.note(kind, r->error.message + " from " + address_);
      }
      return refuse(*r);
    }
    if (parser_->is_done()) return handle();
    // A body on GET means nothing here: read it (bounded) and drop it.
    state_ = State::ReadingBody;
    armTimer(idle());
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](const beast::error_code& e, std::size_t) {
                       self->timer_.cancel();
                       if (self->state_ == State::Closed) return;
                       if (e) return self->onReadFailed(e);
                       self->state_ = State::Handling;
                       self->handle();
                     });
  }

  // The request could not be read whole: answer what can be answered.
  void onReadFailed(const beast::error_code& ec) {
    const bool partial = parser_->got_some() || buffer_.size() > 0;
    // Whatever went wrong, an answer to HEAD has no body. The parser drops
    // the request line from the buffer once it has read it.
    const bool lineRead = requestLineRead();
    head_ = lineRead ? parser_->get().method() == http::verb::head : received().starts_with("HEAD ");
    if (timedOut_) {
      if (!partial && !inRequest_) return closeNow();  // idle between requests
      server_.log.note(QuietLog::Timeout, "a request took longer than " +
                                              std::to_string(server_.limits.idleSeconds) +
                                              " s to arrive from " + address_);
      return refuse({{408, "the request took too long to arrive"}, true});
    }
    if (ec == http::error::end_of_stream || !isHttpError(ec)) {
      // The client closed (or reset) the connection between requests.
      if (!inRequest_ && ec != http::error::partial_message) return closeNow();
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      const Refusal r = oversizedHeader(received(), lineRead);
      server_.log.note(r.error.status == 414 ? QuietLog::UriTooLong : QuietLog::HeaderTooLarge,
                       r.error.message + " from " + address_);
      return refuse(r);
    }
    if (ec == http::error::bad_version) {
      const Refusal r = badVersion(received());
      server_.log.note(r.error.status == 505 ? QuietLog::BadVersion : QuietLog::BadRequest,
                       r.error.message + " from " + address_);
      return refuse(r);
    }
    if (ec == http::error::body_limit) {
      server_.log.note(QuietLog::TooLarge, "a request body over the limit from " + address_);
      return refuse({{413, "the request body is too large"}, true});
    }
    if (!isHttpError(ec) && ec != http::error::partial_message) {
      if (ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
          ec != asio::error::eof) {
        server_.log.note(QuietLog::ConnectionFault, ec.message() + " from " + address_);
      }
      return closeNow();
    }
    server_.log.note(QuietLog::BadRequest, ec.message() + " from " + address_);
    return refuse({{400, ec == http::error::partial_message
                              ? "the connection ended inside the request"
                              : "malformed request: " + ec.message()},
                   true});
  }

  void beginRequest() {
    if (inRequest_) return;
    inRequest_ = true;
    server_.requestBegins();
  }

  void endRequest() {
    if (!inRequest_) return;
    logUnanswered();
    inRequest_ = false;
    server_.requestEnds();
  }

  // What has arrived and not yet been taken by the parser.
  std::string_view received() const {
    const auto data = buffer_.cdata();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
  }

  bool requestLineRead() const { return !parser_->get().target().empty(); }

  bool fromTrustedProxy() const {
    const auto& trusted = server_.trustedProxies;
    return std::find(trusted.begin(), trusted.end(), peer_) != trusted.end();
  }

  // The request's one access-log line, written as its answer's header goes
  // out (status 0, "-": it got none).
  void logAccess(unsigned status) {
    if (logged_ || !server_.accessLog) return;
    logged_ = true;
    const auto& req = parser_->get();
    std::string version;
    std::string_view method, target;
    if (requestLineRead()) {
      method = req.method_string();
      target = req.target();
      version = "HTTP/" + std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10);
    } else {
      // Refused before the parser read the request line: what arrived of it.
      const std::string_view raw = received();
      target = raw.substr(0, std::min<std::size_t>(raw.find_first_of("\r\n"), kLoggedLineBytes));
    }
    server_.accessLog->write(
        AccessRecord{client_, method, target, version, status, std::time(nullptr)});
  }

  // A request given up without an answer (its client went, or the server
  // stopped) is logged too, if it was read far enough to be named.
  void logUnanswered() {
    if (!logged_ && parser_ && requestLineRead()) logAccess(0);
  }

  void refuse(const Refusal& r) {
    if (r.close) keepAlive_ = false;
    beginRequest();
    sendError(r.error);
  }

  void handle();
  void serveTile();
  void serveMap(const QueryParameters& query, std::optional<HeightFormat> heights);
  void serveTileJson(const Route& route);
  void serveAsset(const std::string& path);

  template <class Body>
  void common(http::response<Body>& res, http::status status) {
    res.version(11);  // the highest version served, whatever the request's
    res.result(status);
    res.set(http::field::access_control_allow_origin, "*");
    res.set("X-Content-Type-Options", "nosniff");
  }

  // Connection: close, or keep-alive (said outright to an HTTP/1.0 client).
  template <class Body>
  void setConnection(http::response<Body>& res) {
    const bool keep = keepAlive_ && !server_.draining;
    res.set(http::field::connection, keep ? "keep-alive" : "close");
    if (keep && version_ != 10) res.erase(http::field::connection);
  }

  void sendError(const HttpError& error) {
    auto res = std::make_shared<http::response<http::string_body>>();
    common(*res, static_cast<http::status>(error.status));
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::cache_control, "no-store");
    if (error.status == 405) res->set(http::field::allow, "GET, HEAD");
    if (error.status == 503) res->set(http::field::retry_after, "1");
    res->body() = error.message + "\n";
    send(std::move(res));
  }

  void sendText(const std::string& body, const char* type, const char* cacheControl,
                const char* vary = nullptr) {
    auto res = std::make_shared<http::response<http::string_body>>();
    common(*res, http::status::ok);
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, cacheControl);
    if (vary) res->set(http::field::vary, vary);
    res->body() = body;
    send(std::move(res));
  }

  // A body that outlives the response: static, or held by `keep`.
  void sendBody(const void* data, std::size_t size, std::string_view type, const std::string& etag,
                const char* cacheControl, std::shared_ptr<const void> keep = nullptr) {
    const auto& req = parser_->get();
    const auto inm = req.find(http::field::if_none_match);
    if (!etag.empty() && inm != req.end() && matchesEtag(inm->value(), etag)) {
      auto res = std::make_shared<http::response<http::empty_body>>();
      common(*res, http::status::not_modified);
      res->set(http::field::etag, etag);
      res->set(http::field::cache_control, cacheControl);
      return send(std::move(res), false);
    }
    auto res = std::make_shared<http::response<http::span_body<const char>>>();
    common(*res, http::status::ok);
    res->set(http::field::content_type, type);
    if (!etag.empty()) res->set(http::field::etag, etag);
    res->set(http::field::cache_control, cacheControl);
    res->body() = {static_cast<const char*>(data), size};
    send(std::move(res), true, std::move(keep));
  }

  // Writes `res` (its header only for HEAD), then reads the next request or
  // closes. `sized` sets Content-Length from the body.
  template <class Body>
  void send(std::shared_ptr<http::response<Body>> res, bool sized = true,
            std::shared_ptr<const void> keep = nullptr) {
    if (sized) res->prepare_payload();
    setConnection(*res);
    if (head_) {
      auto header = std::make_shared<http::response<http::empty_body>>(http::response_header<>(res->base()));
      return write(std::move(header), nullptr);
    }
    write(std::move(res), std::move(keep));
  }

  template <class Message>
  void write(std::shared_ptr<Message> message, std::shared_ptr<const void> keep) {
    state_ = State::Writing;
    closeAfter_ = !message->keep_alive();
    logAccess(message->result_int());
    armTimer(idle());
    http::async_write(socket_, *message,
                      [self = shared_from_this(), message, keep](const beast::error_code& ec,
                                                                  std::size_t) {
                        self->onWritten(ec);
                      });
  }

  void onWritten(const beast::error_code& ec) {
    timer_.cancel();
    endRequest();
    if (state_ == State::Closed) return;
    if (ec) return closeNow();
    if (closeAfter_) return closeGracefully();
    readRequest();
  }

  // Half-closes, then drops what the client still sends until it closes too.
  void closeGracefully() {
    state_ = State::Lingering;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    timer_.expires_after(kLinger);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& e) {
      if (!e) self->closeNow();
    });
    linger();
  }

  void linger() {
    static std::array<char, 4096> sink;  // read and dropped, on the loop's thread only
    socket_.async_read_some(asio::buffer(sink), [self = shared_from_this()](
                                                    const beast::error_code& ec, std::size_t n) {
      if (self->state_ == State::Closed) return;
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) return self->closeNow();
      self->linger();
    });
  }

  // ---- tiles: parked while a rendering thread works
  static void wakeTile(void* arg) {  // on a rendering thread
    auto* s = static_cast<Session*>(arg);
    // waitSelf_ is the loop's only while no render can wake it: now it is ours.
    asio::post(s->socket_.get_executor(),
               [self = std::move(s->waitSelf_)] { self->onTileWoken(); });
  }

  void onTileWoken() {
    if (state_ == State::Closed) return;
    state_ = State::Handling;
    beast::error_code ignored;
    socket_.cancel(ignored);  // the hang-up watch
    if (waiter_.tile) return sendTile();
    sendError(waiter_.error);
  }

  // Only a reset or an error on the socket is a hang-up: a client that
  // half-closed after its request still waits for the answer.
  void watchForHangUp() {
    socket_.async_wait(tcp::socket::wait_error, [self = shared_from_this()](
                                                     const beast::error_code& ec) {
      if (ec || self->state_ != State::Waiting) return;
      if (self->server_.tiles.cancel(self->waiter_)) {
        std::shared_ptr<Session> keep = std::move(self->waitSelf_);
        self->endRequest();
        self->closeNow();
      }
    });
  }

  void sendTile() {
    std::shared_ptr<const EncodedTile> tile = waiter_.tile;
    sendBody(tile->png.data(), tile->png.size(), "image/png", tile->etag, kImmutable, tile);
  }

  // ---- maps: drained from the render's buffer as the socket takes them

  // The client took the download too slowly: the render stops, its slot is
  // free for someone else, and the connection is reset, which also drops
  // the megabytes the kernel still holds for the client.
  void cutSlowReader() {
    server_.log.note(QuietLog::Timeout, "a download read slower than " +
                                            std::to_string(server_.limits.minRate / 1024) +
                                            " KB/s was cut off for " + address_);
    stream_->cancel();
    endRequest();
    beast::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    closeNow();
  }

  static void unparkMap(void* arg) {  // on the render's thread
    auto* s = static_cast<Session*>(arg);
    asio::post(s->socket_.get_executor(), [self = std::move(s->parkedSelf_)] { self->pumpMap(); });
  }

  void pumpMap() {
    if (state_ == State::Closed) return;
    parkedSelf_ = shared_from_this();
    const long n = stream_->read(
        chunk_.data(), chunk_.size(), [](void*) {}, &Session::unparkMap, this);
    if (n == MapStream::kParked) return;  // unparkMap follows
    parkedSelf_.reset();
    if (n == MapStream::kFailed) {
      server_.log.note(QuietLog::ConnectionFault, "a map render failed");
      endRequest();
      return closeNow();  // no last chunk: the client sees the map cut short
    }
    // The client must keep up: the time this write waits on it comes out
    // of what it has earned (ServerLimits::minRate).
    const std::uint64_t minRate = server_.limits.minRate;
    Clock::duration allowed = idle();
    if (minRate > 0) {
      if (rateSeconds_ <= 0) return cutSlowReader();
      allowed = std::min(allowed, std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(rateSeconds_)));
    }
    armTimer(allowed);
    auto done = [self = shared_from_this(), last = n == MapStream::kEnd, minRate,
                 started = Clock::now()](const beast::error_code& ec, std::size_t written) {
      self->timer_.cancel();
      if (ec) {
        if (self->timedOut_ && minRate > 0) return self->cutSlowReader();
        self->stream_->cancel();
        self->endRequest();
        return self->closeNow();
      }
      if (minRate > 0) {
        const double waited = std::chrono::duration<double>(Clock::now() - started).count();
        self->rateSeconds_ = std::min<double>(
            self->rateSeconds_ - waited + static_cast<double>(written) / static_cast<double>(minRate),
            self->server_.limits.rateGraceSeconds);
      }
      if (!last) return self->pumpMap();
      self->stream_.reset();
      self->onWritten(ec);
    };
    if (n == MapStream::kEnd) {
      asio::async_write(socket_, http::make_chunk_last(), std::move(done));
    } else {
      asio::async_write(socket_, http::make_chunk(asio::buffer(chunk_.data(), static_cast<std::size_t>(n))),
                        std::move(done));
    }
  }

  Server::Impl& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::ip::address peer_;
  std::string address_;
  // The request's client: the peer, or behind a trusted proxy the address
  // the proxy names.
  std::string client_;
  Clock::time_point waitingSince_ = Clock::now();
  bool logged_ = false, left_ = false;
  // A streamed download's seconds of waiting on its client left (minRate).
  double rateSeconds_ = 0;
  beast::flat_buffer buffer_{kBufferLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  State state_ = State::Reading;
  unsigned version_ = 11;
  bool head_ = false, keepAlive_ = true, closeAfter_ = false, timedOut_ = false;
  bool inRequest_ = false, drainCheck_ = false;
  std::size_t lingered_ = 0;
  TileKey tileKey_;
  TileWaiter waiter_;
  std::shared_ptr<Session> waitSelf_;    // alive while a render may wake it
  std::shared_ptr<MapStream> stream_;
  std::shared_ptr<Session> parkedSelf_;  // alive while a map stream may unpark it
  std::vector<char> chunk_;
};

void Session::handle() {
  state_ = State::Handling;
  const http::request<http::string_body>& req = parser_->get();
  if (fromTrustedProxy()) {
    // The last entry of X-Forwarded-For is the one the proxy added.
    std::string_view forwarded;
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) forwarded = it->value();
    forwarded = forwarded.substr(forwarded.rfind(',') + 1);
    while (!forwarded.empty() && (forwarded.front() == ' ' || forwarded.front() == '\t')) forwarded.remove_prefix(1);
    while (!forwarded.empty() && (forwarded.back() == ' ' || forwarded.back() == '\t')) forwarded.remove_suffix(1);
    beast::error_code bad;
    const asio::ip::address client = asio::ip::make_address(forwarded, bad);
    if (!bad) client_ = client.to_string();
  }
  keepAlive_ = keepAlive_ && req.keep_alive();
  const std::string_view target = req.target();
  if (std::optional<Refusal> r = checkTarget(target, server_.requestLimits)) {
    server_.log.note(r->error.status == 414 ? QuietLog::UriTooLong : QuietLog::HeaderTooLarge,
                     r->error.message + " from " + address_);
    return refuse(*r);
  }
  const auto question = target.find('?');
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
      tileKey_ = route.tile;
      return serveTile();
  }
}


void Session::serveTile() {
  waiter_.tile.reset();
  waiter_.wake = &Session::wakeTile;
  waiter_.arg = this;
  if (std::shared_ptr<const EncodedTile> hit = server_.cache.find(tileKey_.packed())) {
    waiter_.tile = std::move(hit);
    return sendTile();
  }
  state_ = State::Waiting;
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
  waitSelf_.reset();
  state_ = State::Handling;
  if (waiter_.tile) return sendTile();
  sendError(waiter_.error);
}

void Session::serveMap(const QueryParameters& query, std::optional<HeightFormat> heights) {
  HttpError error;
  std::optional<MapRequest> request = parseMapRequest(
      [&query](const char* name) -> const char* {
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
  res->set(http::field::content_type,
           heights == HeightFormat::Tiff ? "image/tiff" : "image/png");
  if (heights) {
    res->set(http::field::content_disposition,
             heights == HeightFormat::Tiff ? "attachment; filename=\"terragram-heights.tif\""
                                           : "attachment; filename=\"terragram-heights.png\"");
  }
  res->set(http::field::cache_control, kImmutable);
  if (head_) return send(std::move(res), false);
  {
    Server::Impl& s = server_;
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
    stream_ = MapStream::start(*request, s.threads, [&s, address = client_] {
      std::lock_guard done(s.mutex);
      --s.mapRendersRunning;
      if (const auto it = s.mapRendersByAddress.find(address); --it->second == 0) {
        s.mapRendersByAddress.erase(it);
      }
      s.changed.notify_all();
    });
    std::erase_if(s.streams, [](const std::weak_ptr<MapStream>& w) { return w.expired(); });
    s.streams.push_back(stream_);
  }
  chunk_.resize(kStreamBlock);
  res->chunked(true);
  setConnection(*res);
  closeAfter_ = !res->keep_alive();
  state_ = State::Streaming;
  rateSeconds_ = server_.limits.rateGraceSeconds;
  logAccess(200);
  auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*res);
  armTimer(idle());
  http::async_write_header(socket_, *serializer,
                           [self = shared_from_this(), res, serializer](const beast::error_code& ec,
                                                                        std::size_t) {
                             self->timer_.cancel();
                             if (ec) {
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
  if (!server_.options.publicUrl.empty()) {
    return sendText(tileJson(route.tile, server_.options.publicUrl), "application/json", "no-cache");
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
  headers.host = host ? host->c_str() : nullptr;
  headers.forwardedHost = forwardedHost ? forwardedHost->c_str() : nullptr;
  headers.forwardedProto = forwardedProto ? forwardedProto->c_str() : nullptr;
  HttpError error;
  const std::optional<std::string> base = publicBaseUrl(headers, server_.hostForUrl, error);
  if (!base) return sendError(error);
  sendText(tileJson(route.tile, *base), "application/json", "no-cache",
           trusted.empty() ? "Host" : "Host, X-Forwarded-Host, X-Forwarded-Proto");
}

void Session::serveAsset(const std::string& path) {
  const auto it = server_.assets.find(path);
  if (it == server_.assets.end()) return sendError({404, "not found"});
  const Server::Impl::ServedAsset& a = it->second;
  sendBody(a.asset.data, a.asset.size, a.type, a.etag, "no-cache");
}

}  // namespace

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

void Server::Impl::admit(tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  std::string address = peer.address().to_string();
  const auto it = perAddress.find(address);
  const unsigned fromThere = it == perAddress.end() ? 0 : it->second;
  if (fromThere >= limits.perAddress ||
      (sessions.size() >= connectionLimit && !makeRoomFor(address, fromThere))) {
    ++connectionsRefused;
    log.note(QuietLog::Refused, "connection limit reached for " + address);
    socket.close(ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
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
    if (count < fromThere + 2) continue;
    if (chosen == nullptr || count > chosenCount ||
        (count == chosenCount && s->waitingSince() < chosen->waitingSince())) {
      chosen = s;
      chosenCount = count;
    }
  }
  if (chosen == nullptr) return false;
  log.note(QuietLog::Refused, "closed an idle connection of " + chosen->address() + " to admit " + address);
  chosen->closeNow();
  return true;
}

void Server::Impl::drain() {
  // Connections that completed before the signal but wait in the listen
  // queue are taken in like the others, so that a request they already
  // sent is answered rather than reset.
  beast::error_code ignored;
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
  const std::vector<Session*> all(sessions.begin(), sessions.end());
  for (Session* s : all) s->drain();
  std::lock_guard lock(mutex);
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
  s.configJson = pageConfigJson(
      pageConfigFor(options.maxSize, std::filesystem::read_symlink("/proc/self/exe", exeError).string()));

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
  const unsigned port = s.acceptor->local_endpoint().port();
  s.hostForUrl = (v6 ? "[" + options.bind + "]" : options.bind) + ":" + std::to_string(port);
  s.url = "http://" + s.hostForUrl + "/";
  s.accept();
  s.running = true;
  s.loop = std::thread([&s] { s.io->run(); });
  logLine("listening on %s with %u rendering thread%s, %llu MB of tile cache, %u connections",
          s.url.c_str(), s.threads, s.threads == 1 ? "" : "s", static_cast<unsigned long long>(options.cacheMb), connections);
}

ServerLimits limitsFor(const ExploreOptions& options) {
  ServerLimits limits;
  limits.connections = options.maxConnections;
  limits.mapRenders = options.mapRenders;
  limits.minRate = std::uint64_t{options.minRateKb} * 1024;
  return limits;
}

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
  asio::post(*s.io, [&s] {
    s.closeAll();
    s.work.reset();
    s.io->stop();
  });
  s.loop.join();
  // Destroys the handlers that never ran, and with them their sessions.
  s.acceptor.reset();
  s.acceptPause.reset();
  s.io.reset();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const TileServiceStats stats = s.tiles.stats();
  logLine("stopped in %.3f s (%u requests cut short); tiles rendered %llu, joined %llu, dropped %llu, "
          "refused %llu; %s",
          seconds, unfinished, static_cast<unsigned long long>(stats.rendered),
          static_cast<unsigned long long>(stats.joined),
          static_cast<unsigned long long>(stats.dropped),
          static_cast<unsigned long long>(stats.refused), s.log.summary().c_str());
}

}  // namespace terragram::explore
