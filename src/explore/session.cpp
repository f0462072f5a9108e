/*
 * Drives one HTTP connection through asynchronous steps: read and check a header, drop any body,
 * hand over to the handler, write the answer, then read again, linger or close. Completion
 * handlers hold a shared_ptr to the session, which keeps it alive between steps, and cancelled
 * operations still complete, so handlers look at state_ for Closed. One timer bounds whichever
 * step is pending, and timedOut_ tells its cancellation from drain()'s. Tile answers wait for a
 * rendering thread to wake them, while map answers alternate between reading the stream and
 * writing a chunk.
 */
#include "explore/session.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

namespace terragram::explore {
namespace {

// Does an If-None-Match header name `etag`? Weak comparison, as for GET.
bool matchesEtag(std::string_view list, const std::string& etag) {
  const std::string_view opaque = std::string_view(etag);
  while (!list.empty()) {
    // For W/"a", "b" against "b", the first piece loses its W/ and fails to match, then the second
    // is trimmed of its space and matches. The last piece has no comma: substr then takes the rest
    // and the loop ends.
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

// Beast's HTTP errors share one category, so comparing with one member of it separates them from
// socket errors. end_of_stream and partial_message belong to it too.
bool isHttpError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category();
}

}  // namespace

void Session::drain() {
  if (state_ != State::Reading) return;
  drainCheck_ = true;
  // Counted before the cancel, so the server's tally includes this connection while the cancelled
  // read is still on its way to onHeader, which either takes the count back or reads on.
  beginRequest();  // until onHeader has looked
  beast::error_code ignored;
  socket_.cancel(ignored);
}

// Handlers of the operations ended here still run later, and Closed is what makes them stop.
// Calling this twice does no harm: errors are ignored and leave() acts once.
void Session::closeNow() {
  state_ = State::Closed;
  beast::error_code ignored;
  timer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  leave();
}

void Session::leave() {
  if (left_) return;
  left_ = true;
  server_.sessions.erase(this);
  const auto it = server_.perAddress.find(address_);
  // An address goes at zero, so the map holds only those with a connection: of two, the first to
  // leave takes 2 to 1, the second removes the entry.
  if (it != server_.perAddress.end() && --it->second == 0) server_.perAddress.erase(it);
}

void Session::armTimer(Clock::duration timeout) {
  // A true left over from an earlier step would make a later cancellation by drain() look like a
  // timeout.
  timedOut_ = false;
  // Moving the expiry cancels an earlier wait, whose handler then gets an error and leaves the
  // socket alone.
  timer_.expires_after(timeout);
  timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
    if (ec || self->state_ == State::Closed) return;
    self->timedOut_ = true;
    beast::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Session::readRequest() {
  if (server_.draining) return closeNow();
  state_ = State::Reading;
  client_ = address_;
  waitingSince_ = Clock::now();
  logged_ = false;
  // Reset so that a failure before the next request line is read is not answered by the previous
  // request's version, method or close choice.
  version_ = 11;
  head_ = false;
  keepAlive_ = true;
  // The start of a pipelined request may be left in the buffer and must stay; only an empty buffer
  // gives its memory back while the connection idles.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  // A Beast parser reads a single message, so each request gets a new one, with its limits set
  // before the read.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_.requestLimits.headerBytes));
  parser_->body_limit(server_.requestLimits.bodyBytes);
  armTimer(idle());
  readHeader();
}

void Session::readHeader() {
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                            self->onHeader(ec);
                          });
}

void Session::onHeader(const beast::error_code& ec) {
  timer_.cancel();
  if (state_ == State::Closed) return;
  // The abort came from drain(), not the timer. A byte in the buffer, the parser or the socket
  // means a request has begun and is read on; with none, the count is taken back and the
  // connection closes. Clearing drainCheck_ sends a second abort to onReadFailed.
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
  // The body gets a full idle allowance of its own. In ReadingBody, drain() leaves this read
  // alone.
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

void Session::onReadFailed(const beast::error_code& ec) {
  const bool partial = parser_->got_some() || buffer_.size() > 0;
  // Whatever went wrong, an answer to HEAD has no body. The parser drops
  // the request line from the buffer once it has read it.
  const bool lineRead = requestLineRead();
  // Settled before the first branch that answers, because refuse() ends in send(), which looks at
  // head_ to leave out the body.
  head_ = lineRead ? parser_->get().method() == http::verb::head : received().starts_with("HEAD ");
  if (timedOut_) {
    // After drain() inRequest_ is set, so a read that outlasts kDrainRead gets the 408 instead of
    // a silent close.
    if (!partial && !inRequest_) return closeNow();  // idle between requests
    server_.log.note(QuietLog::Timeout, "a request took longer than " +
                                            std::to_string(server_.limits.idleSeconds) +
                                            " s to arrive from " + address_);
    return refuse({{408, "the request took too long to arrive"}, true});
  }
  // end_of_stream has to be named: it is in Beast's own category, so the second test alone would
  // miss it and an ordinary close would be answered as a malformed request.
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
  // What remains outside the HTTP category is a socket failure during a request, so there is no
  // answer to send. Resets, aborts and ends of file are ordinary and go unnoted.
  if (!isHttpError(ec) && ec != http::error::partial_message) {
    if (ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
        ec != asio::error::eof) {
      server_.log.note(QuietLog::ConnectionFault, ec.message() + " from " + address_);
    }
    return closeNow();
  }
  server_.log.note(QuietLog::BadRequest, ec.message() + " from " + address_);
  return refuse(
      {{400, ec == http::error::partial_message ? "the connection ended inside the request"
                                                : "malformed request: " + ec.message()},
       true});
}

// drain(), onHeader() and refuse() may all call this for one request; inRequest_ lets only the
// first reach the server's count.
void Session::beginRequest() {
  if (inRequest_) return;
  inRequest_ = true;
  server_.requestBegins();
}

void Session::endRequest() {
  if (!inRequest_) return;
  // Runs while the parser still holds this request; it writes nothing if an answer was already
  // logged.
  logUnanswered();
  inRequest_ = false;
  server_.requestEnds();
}

// A flat_buffer keeps its bytes in one piece, so a single view covers them. The view lasts until
// the buffer is next read into or consumed.
std::string_view Session::received() const {
  const auto data = buffer_.cdata();
  return std::string_view(static_cast<const char*>(data.data()), data.size());
}

// Tests the socket's peer rather than client_, which may be an address the proxy names.
bool Session::fromTrustedProxy() const {
  const auto& trusted = server_.trustedProxies;
  return std::find(trusted.begin(), trusted.end(), peer_) != trusted.end();
}

void Session::logAccess(unsigned status) {
  if (logged_ || !server_.accessLog) return;
  logged_ = true;
  const auto& req = parser_->get();
  std::string version;
  std::string_view method, target;
  if (requestLineRead()) {
    method = req.method_string();
    target = req.target();
    // Beast packs the version as ten times major plus minor: 11 gives 11 / 10 = 1 and 11 % 10 = 1,
    // so HTTP/1.1.
    version =
        "HTTP/" + std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10);
  } else {
    // Refused before the parser read the request line: what arrived of it.
    const std::string_view raw = received();
    // With no line end find_first_of gives npos, the largest size, and the cap decides: 3000 such
    // bytes log 1024.
    target = raw.substr(0, std::min<std::size_t>(raw.find_first_of("\r\n"), kLoggedLineBytes));
  }
  server_.accessLog->write(
      AccessRecord{client_, method, target, version, status, std::time(nullptr)});
}

void Session::logUnanswered() {
  if (!logged_ && parser_ && requestLineRead()) logAccess(0);
}

void Session::refuse(const Refusal& r) {
  if (r.close) keepAlive_ = false;
  // Counts a request that failed before onHeader could, so that endRequest() in onWritten has its
  // pair.
  beginRequest();
  sendError(r.error);
}

void Session::sendError(const HttpError& error) {
  auto res = std::make_shared<http::response<http::string_body>>();
  common(*res, static_cast<http::status>(error.status));
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->set(http::field::cache_control, "no-store");
  // HTTP requires a 405 to name the allowed methods.
  if (error.status == 405) res->set(http::field::allow, "GET, HEAD");
  if (error.status == 503) res->set(http::field::retry_after, "1");
  res->body() = error.message + "\n";
  send(std::move(res));
}

void Session::sendText(const std::string& body, const char* type, const char* cacheControl,
                       const char* vary) {
  auto res = std::make_shared<http::response<http::string_body>>();
  common(*res, http::status::ok);
  res->set(http::field::content_type, type);
  res->set(http::field::cache_control, cacheControl);
  if (vary) res->set(http::field::vary, vary);
  res->body() = body;
  send(std::move(res));
}

void Session::sendBody(const void* data, std::size_t size, std::string_view type,
                       const std::string& etag, const char* cacheControl,
                       std::shared_ptr<const void> keep) {
  const auto& req = parser_->get();
  const auto inm = req.find(http::field::if_none_match);
  // An empty etag means the body has no tag: nothing is compared and no ETag is sent.
  if (!etag.empty() && inm != req.end() && matchesEtag(inm->value(), etag)) {
    auto res = std::make_shared<http::response<http::empty_body>>();
    common(*res, http::status::not_modified);
    res->set(http::field::etag, etag);
    res->set(http::field::cache_control, cacheControl);
    // Left unsized, since a Content-Length on a 304 would speak of the full body, not of this
    // empty one.
    return send(std::move(res), false);
  }
  auto res = std::make_shared<http::response<http::span_body<const char>>>();
  common(*res, http::status::ok);
  res->set(http::field::content_type, type);
  if (!etag.empty()) res->set(http::field::etag, etag);
  res->set(http::field::cache_control, cacheControl);
  // The span points at the caller's bytes without copying them; the write's completion handler
  // holds `keep` until they are sent.
  res->body() = {static_cast<const char*>(data), size};
  send(std::move(res), true, std::move(keep));
}

void Session::onWritten(const beast::error_code& ec) {
  timer_.cancel();
  // Comes before the tests below, so the request leaves the server's count whether the write
  // succeeded, failed or was cut off by closeNow().
  endRequest();
  if (state_ == State::Closed) return;
  if (ec) return closeNow();
  if (closeAfter_) return closeGracefully();
  readRequest();
}

void Session::closeGracefully() {
  state_ = State::Lingering;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return closeNow();
  // Set here rather than by armTimer because expiry must close, not just cancel. It is not renewed
  // per read, so a client that keeps sending cannot extend it.
  timer_.expires_after(kLinger);
  timer_.async_wait([self = shared_from_this()](const beast::error_code& e) {
    if (!e) self->closeNow();
  });
  linger();
}

void Session::linger() {
  static std::array<char, 4096> sink;  // read and dropped, on the loop's thread only
  socket_.async_read_some(asio::buffer(sink),
                          [self = shared_from_this()](const beast::error_code& ec, std::size_t n) {
                            if (self->state_ == State::Closed) return;
                            self->lingered_ += n;
                            // The total runs over the reads: 64 full reads of 4096 bytes make
                            // exactly 262144 and may go on, and one more byte closes.
                            if (ec || self->lingered_ > kLingerBytes) return self->closeNow();
                            self->linger();
                          });
}

void Session::onTileWoken() {
  if (state_ == State::Closed) return;
  // Leaves Waiting before the cancel, so a hang-up handler that is already queued with success
  // sees the change and returns.
  state_ = State::Handling;
  beast::error_code ignored;
  socket_.cancel(ignored);  // the hang-up watch
  if (waiter_.tile) return sendTile();
  sendError(waiter_.error);
}

void Session::watchForHangUp() {
  socket_.async_wait(tcp::socket::wait_error,
                     [self = shared_from_this()](const beast::error_code& ec) {
                       if (ec || self->state_ != State::Waiting) return;
                       // True means the waiter was withdrawn and no render will wake it, so
                       // waitSelf_ is the loop's to release. On false a wake-up is under way,
                       // waitSelf_ belongs to the rendering thread, and onTileWoken follows.
                       if (self->server_.tiles.cancel(self->waiter_)) {
                         std::shared_ptr<Session> keep = std::move(self->waitSelf_);
                         self->endRequest();
                         self->closeNow();
                       }
                     });
}

void Session::sendTile() {
  // Passed on as `keep`, this pointer holds the PNG through the write even if the cache evicts the
  // tile.
  std::shared_ptr<const EncodedTile> tile = waiter_.tile;
  sendBody(tile->png.data(), tile->png.size(), "image/png", tile->etag, kImmutable, tile);
}

void Session::cutSlowReader() {
  server_.log.note(QuietLog::Timeout, "a download read slower than " +
                                          std::to_string(server_.limits.minRate / 1024) +
                                          " KB/s was cut off for " + address_);
  stream_->cancel();
  endRequest();
  beast::error_code ignored;
  // Must precede closeNow(), since the option takes effect when the socket is closed.
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  closeNow();
}

void Session::pumpMap() {
  if (state_ == State::Closed) return;
  // Set before the read, because the render's thread may call unparkMap before read() has even
  // returned. Once parked, the pointer is that thread's to move, so the kParked path must not
  // touch it.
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
  // The write may take the idle limit or the remaining allowance, whichever is shorter: with 60 s
  // idle and 2.5 s left, the timer fires after 2.5 s.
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
      // With minRate 65536 and 2 s left, writing 32768 bytes in 0.25 s leaves 2 - 0.25 + 0.5 =
      // 2.25 s, capped at the grace. Time spent waiting for the render is not charged, as
      // `started` is taken just before the write.
      self->rateSeconds_ = std::min<double>(
          self->rateSeconds_ - waited + static_cast<double>(written) / static_cast<double>(minRate),
          self->server_.limits.rateGraceSeconds);
    }
    if (!last) return self->pumpMap();
    // The stream is finished and let go before onWritten, which may start reading the next
    // request.
    self->stream_.reset();
    self->onWritten(ec);
  };
  if (n == MapStream::kEnd) {
    asio::async_write(socket_, http::make_chunk_last(), std::move(done));
  } else {
    // chunk_ is sent in place. The next read into it comes from `done`, after this write has
    // completed.
    asio::async_write(socket_,
                      http::make_chunk(asio::buffer(chunk_.data(), static_cast<std::size_t>(n))),
                      std::move(done));
  }
}

}  // namespace terragram::explore
