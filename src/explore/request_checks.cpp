/*
 * Decides whether a parsed request may go on to routing, and decodes its query. checkHeader()
 * judges version, framing and method, and checkTarget() the length and parameter count of the
 * target. oversizedHeader() and badVersion() instead pick the answer when the parser itself gave
 * up, working from the raw bytes received. decodeQuery() compares each name with those before it,
 * so checkTarget() should run first to bound that work.
 */
#include "explore/request_checks.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace terragram::explore {
namespace {

namespace http = boost::beast::http;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Setting bit 0x20 folds ASCII letters but also pairs such as '@' and '`'. Against a word made
// only of letters, like "chunked", the comparison is exact.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

Refusal refuse(unsigned status, std::string message, bool close) {
  return Refusal{HttpError{status, std::move(message)}, close};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text, so "%4" at the end is refused. "%41" gives 4 * 16 +
      // 1 = 65, the letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Empty items are not counted, just as decodeQuery() skips them: "a=1&&b=2" counts 2.
std::size_t parameterCount(std::string_view query) {
  std::size_t count = 0;
  while (!query.empty()) {
    const auto amp = query.find('&');
    if (amp != 0) ++count;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return count;
}

}  // namespace

// Every refusal here closes the connection, so bytes that follow a doubtful header are not read as
// another request.
std::optional<Refusal> checkHeader(unsigned version, std::string_view method,
                                   const http::fields& fields, const RequestLimits& limits) {
  if (version != 10 && version != 11) {
    return refuse(505, "this HTTP version is not supported", true);
  }
  // The distance counts each occurrence, so a repeated field uses up the limit too.
  if (static_cast<std::size_t>(std::distance(fields.begin(), fields.end())) > limits.fields) {
    return refuse(431, "too many header fields", true);
  }
  const std::size_t hosts = fields.count(http::field::host);
  if (hosts > 1) return refuse(400, "more than one Host header", true);
  // HTTP/1.0 has no mandatory Host header, so its absence is accepted there.
  if (hosts == 0 && version == 11) return refuse(400, "a Host header is required", true);
  const std::size_t lengths = fields.count(http::field::content_length);
  const std::size_t codings = fields.count(http::field::transfer_encoding);
  if (lengths > 1) return refuse(400, "more than one Content-Length header", true);
  // With both framing fields present, two readers could disagree on where the body ends. Chunked
  // coding does not exist in HTTP/1.0, so it is refused there as well.
  if (codings > 0) {
    if (lengths > 0) return refuse(400, "Transfer-Encoding and Content-Length together", true);
    if (codings > 1 || version == 10 ||
        !equalsNoCase(trimmed(fields[http::field::transfer_encoding]), "chunked")) {
      return refuse(400, "the only transfer coding accepted is chunked", true);
    }
  }
  if (method != "GET" && method != "HEAD") {
    return refuse(405, "only GET and HEAD are allowed", true);
  }
  return std::nullopt;
}

// These refusals leave the connection open, since the length of the target says nothing against
// the framing.
std::optional<Refusal> checkTarget(std::string_view target, const RequestLimits& limits) {
  if (target.size() > limits.targetBytes) return refuse(414, "the request target is too long", false);
  const auto question = target.find('?');
  if (question != std::string_view::npos &&
      parameterCount(target.substr(question + 1)) > limits.parameters) {
    return refuse(431, "too many query parameters", false);
  }
  return std::nullopt;
}

Refusal oversizedHeader(std::string_view received, bool requestLineRead) {
  if (!requestLineRead && received.find('\n') == std::string_view::npos) {
    return refuse(414, "the request target is too long", true);
  }
  return refuse(431, "the request header is too large", true);
}

Refusal badVersion(std::string_view received) {
  const auto end = received.find("\r\n");
  const std::string_view line = received.substr(0, end);
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (end != std::string_view::npos && line.size() >= 9) {
    // The last nine characters of a complete line are compared with the shape " HTTP/d.d": "GET /
    // HTTP/2.0" ends in " HTTP/2.0" and gets 505, while "GET / HTTP/2" gets 400.
    const std::string_view v = line.substr(line.size() - 9);
    if (v.substr(0, 6) == " HTTP/" && isDigit(v[6]) && v[7] == '.' && isDigit(v[8])) {
      return refuse(505, "this HTTP version is not supported", true);
    }
  }
  return refuse(400, "malformed request: bad version", true);
}

std::optional<QueryParameters> decodeQuery(std::string_view query, HttpError& error) {
  QueryParameters out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    // Without '=' the whole item is the name and the value is empty, so "a" and "a=" decode alike.
    std::optional<std::string> name = percentDecoded(item.substr(0, eq));
    std::optional<std::string> value =
        percentDecoded(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    if (!name || !value) {
      error = {400, "malformed percent escape in the query"};
      return std::nullopt;
    }
    if (name->find('\0') != std::string::npos || value->find('\0') != std::string::npos) {
      error = {400, "a NUL byte in the query"};
      return std::nullopt;
    }
    for (const auto& [seen, unused] : out) {
      // Names are compared after decoding, so "a=1&%61=2" is a repeat.
      if (seen == *name) {
        error = {400, "a query parameter is given more than once"};
        return std::nullopt;
      }
    }
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

}  // namespace terragram::explore
