// The rules a request must pass before it is routed, beyond what the HTTP
// parser (Boost.Beast) already enforces: the limits on the request line, on
// header fields and on query parameters, the framing fields that let one
// client's bytes be read as a second request behind a proxy, and the query
// string's decoding. Pure functions of the parsed request, testable without
// a socket.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "explore/routes.h"

namespace terragram::explore {

struct RequestLimits {
  std::size_t headerBytes = 16 * 1024;  // request line and header fields together
  std::size_t targetBytes = 8 * 1024;   // the request target: 414 beyond
  std::size_t fields = 64;              // header fields: 431 beyond
  std::size_t parameters = 64;          // query parameters: 431 beyond
  std::size_t bodyBytes = 16 * 1024;    // a body (read and dropped): 413 beyond
};

// A refusal: the status, its one-line message, and whether the connection
// must close after it because the request's framing cannot be trusted.
struct Refusal {
  HttpError error;
  bool close = false;
};

// The version, the method and the framing fields of a request whose header
// the parser accepted; nullopt when it may be served. `version` is 10 for
// HTTP/1.0, 11 for HTTP/1.1.
std::optional<Refusal> checkHeader(unsigned version, std::string_view method,
                                   const boost::beast::http::fields& fields,
                                   const RequestLimits& limits);

// The request target's length and its count of query parameters.
std::optional<Refusal> checkTarget(std::string_view target, const RequestLimits& limits);

// The header was too large for the parser: 431 when the parser had read the
// request line (`requestLineRead`: the fields were too large, and what is
// left of them in `received` may hold no line end), or when `received`, what
// had arrived, holds a line end; 414 when the request line itself had not
// ended within the limit.
Refusal oversizedHeader(std::string_view received, bool requestLineRead);

// The parser refused the request's version: 505 when the request line ends
// in a well-formed "HTTP/d.d" that is not 1.0 or 1.1, else 400.
Refusal badVersion(std::string_view received);

// Splits "a=1&b=2" and percent-decodes names and values ('+' is a space).
// Refuses (400) a malformed escape, a NUL byte and a repeated name, so that
// "size=16%00junk" is never read as 16 and one name has one value.
using QueryParameters = std::vector<std::pair<std::string, std::string>>;
std::optional<QueryParameters> decodeQuery(std::string_view query, HttpError& error);

}  // namespace terragram::explore
