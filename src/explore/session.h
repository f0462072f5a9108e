// One connection of the explorer's HTTP server: the state machine that
// reads a request, hands it to its route's handler (request_handlers.cpp),
// writes or streams the answer, and then reads the next request, lingers or
// closes. Every member runs on the server's event-loop thread, except the
// two static wake-ups that rendering threads call.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "explore/map_stream.h"
#include "explore/request_checks.h"
#include "explore/routes.h"
#include "explore/server_state.h"
#include "explore/tile_service.h"

namespace terragram::explore {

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

// One connection: reads a request, answers it, and either reads the next
// or closes. Owned by the handlers of its pending operations (and, while a
// tile render or a map stream holds a pointer to it, by itself).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& server, tcp::socket socket, asio::ip::address peer, std::string address)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        peer_(peer),
        address_(std::move(address)) {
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
  void drain();
  void closeNow();

 private:
  enum class State {
    Reading,
    ReadingBody,
    Handling,
    Waiting,
    Writing,
    Streaming,
    Lingering,
    Closed
  };

  // No longer counted among the connections (its socket is closed, though
  // handlers of its last operations may still hold it).
  void leave();

  // Cancels the socket's pending operations (marking timedOut_) if they
  // have not completed within `timeout`; every completion cancels the timer.
  void armTimer(Clock::duration timeout);

  std::chrono::seconds idle() const { return std::chrono::seconds(server_.limits.idleSeconds); }

  void readRequest();
  void readHeader();
  void onHeader(const beast::error_code& ec);

  // The request could not be read whole: answer what can be answered.
  void onReadFailed(const beast::error_code& ec);
  void beginRequest();
  void endRequest();

  // What has arrived and not yet been taken by the parser.
  std::string_view received() const;

  bool requestLineRead() const { return !parser_->get().target().empty(); }

  bool fromTrustedProxy() const;

  // The request's one access-log line, written as its answer's header goes
  // out (status 0, "-": it got none).
  void logAccess(unsigned status);

  // A request given up without an answer (its client went, or the server
  // stopped) is logged too, if it was read far enough to be named.
  void logUnanswered();
  void refuse(const Refusal& r);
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

  void sendError(const HttpError& error);

  void sendText(const std::string& body, const char* type, const char* cacheControl,
                const char* vary = nullptr);

  // A body that outlives the response: static, or held by `keep`.
  void sendBody(const void* data, std::size_t size, std::string_view type, const std::string& etag,
                const char* cacheControl, std::shared_ptr<const void> keep = nullptr);

  // Writes `res` (its header only for HEAD), then reads the next request or
  // closes. `sized` sets Content-Length from the body.
  template <class Body>
  void send(std::shared_ptr<http::response<Body>> res, bool sized = true,
            std::shared_ptr<const void> keep = nullptr) {
    if (sized) res->prepare_payload();
    setConnection(*res);
    if (head_) {
      auto header =
          std::make_shared<http::response<http::empty_body>>(http::response_header<>(res->base()));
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
                      [self = shared_from_this(), message, keep](
                          const beast::error_code& ec, std::size_t) { self->onWritten(ec); });
  }

  void onWritten(const beast::error_code& ec);

  // Half-closes, then drops what the client still sends until it closes too.
  void closeGracefully();
  void linger();

  // ---- tiles: parked while a rendering thread works
  static void wakeTile(void* arg) {  // on a rendering thread
    auto* s = static_cast<Session*>(arg);
    // waitSelf_ is the loop's only while no render can wake it: now it is ours.
    asio::post(s->socket_.get_executor(),
               [self = std::move(s->waitSelf_)] { self->onTileWoken(); });
  }

  void onTileWoken();

  // Only a reset or an error on the socket is a hang-up: a client that
  // half-closed after its request still waits for the answer.
  void watchForHangUp();
  void sendTile();

  // ---- maps: drained from the render's buffer as the socket takes them

  // The client took the download too slowly: the render stops, its slot is
  // free for someone else, and the connection is reset, which also drops
  // the megabytes the kernel still holds for the client.
  void cutSlowReader();

  static void unparkMap(void* arg) {  // on the render's thread
    auto* s = static_cast<Session*>(arg);
    asio::post(s->socket_.get_executor(), [self = std::move(s->parkedSelf_)] { self->pumpMap(); });
  }

  void pumpMap();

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
  std::shared_ptr<Session> waitSelf_;  // alive while a render may wake it
  std::shared_ptr<MapStream> stream_;
  std::shared_ptr<Session> parkedSelf_;  // alive while a map stream may unpark it
  std::vector<char> chunk_;
};

}  // namespace terragram::explore
