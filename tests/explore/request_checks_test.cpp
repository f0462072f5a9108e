// The rules a request passes before it is routed, without a socket: the
// query's strict decoding, the limits, and the framing fields.
#include <gtest/gtest.h>

#include "explore/request_checks.h"

namespace terragram::explore {
namespace {

namespace http = boost::beast::http;

TEST(ExploreRequestChecks, QueriesDecodeStrictly) {
  struct Case {
    std::string query;
    QueryParameters expected;  // when it decodes
    bool ok;
  };
  // A plus sign becomes a space, empty items are skipped, and a name without "=" gets an empty
  // value. Encoded NULs and incomplete or non-hex escapes are refused. Names are compared after
  // decoding: "%73ize" is "size", so the last case counts as a duplicate.
  for (const Case& c : std::vector<Case>{
           {"", {}, true},
           {"a=1&b=x%20y&c=+2", {{"a", "1"}, {"b", "x y"}, {"c", " 2"}}, true},
           {"&&a=1&", {{"a", "1"}}, true},
           {"flag", {{"flag", ""}}, true},
           {"%41=%2f", {{"A", "/"}}, true},
           {"size=16%00junk", {}, false},
           {"a%00=1", {}, false},
           {"size=1%G6", {}, false},
           {"size=1%", {}, false},
           {"size=1%4", {}, false},
           {"size=1&size=2", {}, false},
           {"size=1&%73ize=2", {}, false},
       }) {
    HttpError error;
    const std::optional<QueryParameters> got = decodeQuery(c.query, error);
    EXPECT_EQ(got.has_value(), c.ok) << c.query;
    // `expected` has a meaning for accepted queries alone.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.expected) << c.query;
    }
    if (!c.ok) {
      EXPECT_EQ(error.status, 400u) << c.query;
    }
  }
}

TEST(ExploreRequestChecks, TargetsWithinTheLimits) {
  const RequestLimits limits;
  // Builds a target with n distinct parameters, so that the duplicate rule can't interfere:
  // params(2) is "/health?p0=1&p1=1".
  auto params = [](int n) {
    std::string q = "/health?";
    for (int i = 0; i < n; ++i) q += (i ? "&p" : "p") + std::to_string(i) + "=1";
    return q;
  };
  EXPECT_FALSE(checkTarget(params(64), limits));
  EXPECT_EQ(checkTarget(params(65), limits)->error.status, 431u);
  EXPECT_FALSE(checkTarget("/health?a&&&&&&&&", limits));  // empty items are not parameters
  // The slash counts towards the length: this target is exactly targetBytes long and passes, while
  // the next is one byte over.
  EXPECT_FALSE(checkTarget("/" + std::string(limits.targetBytes - 1, 'a'), limits));
  const auto longTarget = checkTarget("/" + std::string(limits.targetBytes, 'a'), limits);
  ASSERT_TRUE(longTarget);
  EXPECT_EQ(longTarget->error.status, 414u);
  EXPECT_FALSE(longTarget->close);  // the request itself was read whole

  // With no line end in the bytes and the flag false, the request line itself is still unfinished,
  // hence 414. Once a line end has been seen, the fields are what is too large, hence 431.
  EXPECT_EQ(oversizedHeader("GET /aaaaaaaa", false).error.status, 414u);
  EXPECT_EQ(oversizedHeader("GET / HTTP/1.1\r\nX: aaaa", false).error.status, 431u);
  // The parser drops the request line and whole fields once it has read
  // them: what is left of a long field has no line end, yet is not a target.
  EXPECT_EQ(oversizedHeader("X-Big: aaaa", true).error.status, 431u);
  // A well-formed but unsupported version gets 505, a malformed one such as "1.10" gets 400.
  EXPECT_EQ(badVersion("GET / HTTP/2.0\r\nHost: x\r\n").error.status, 505u);
  EXPECT_EQ(badVersion("GET / HTTP/1.10\r\nHost: x\r\n").error.status, 400u);
  EXPECT_EQ(badVersion("GET / HTTP/2.0").error.status, 400u);  // the line has not ended
}

TEST(ExploreRequestChecks, FramingFieldsAndVersions) {
  const RequestLimits limits;
  struct Case {
    unsigned version;
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
    unsigned status;  // 0: served
  };
  // The version is major times ten plus minor, so 11 is HTTP/1.1. Host is required there but
  // optional in 1.0, and two Hosts are refused even in 1.0. Repeating Content-Length is refused
  // though both values agree, as is combining it with Transfer-Encoding. The one accepted coding,
  // "chunked", matches regardless of case and trailing space.
  for (const Case& c : std::vector<Case>{
           {11, "GET", {{"Host", "x"}}, 0},
           {11, "HEAD", {{"Host", "x"}, {"Content-Length", "0"}}, 0},
           {11, "GET", {{"Host", "x"}, {"Transfer-Encoding", "Chunked "}}, 0},
           {10, "GET", {}, 0},
           {11, "GET", {}, 400},
           {10, "GET", {{"Host", "x"}, {"Host", "y"}}, 400},
           {11, "GET", {{"Host", "x"}, {"Content-Length", "3"}, {"Content-Length", "3"}}, 400},
           {11, "GET", {{"Host", "x"}, {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}, 400},
           {11, "GET", {{"Host", "x"}, {"Transfer-Encoding", "gzip, chunked"}}, 400},
           {11, "GET", {{"Host", "x"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 400},
           {10, "GET", {{"Transfer-Encoding", "chunked"}}, 400},
           {11, "POST", {{"Host", "x"}}, 405},
           {12, "GET", {{"Host", "x"}}, 505},
           {20, "GET", {{"Host", "x"}}, 505},
       }) {
    // insert keeps fields of the same name side by side; set would replace the earlier one, and
    // the duplicate cases would no longer test anything.
    http::fields fields;
    for (const auto& [name, value] : c.fields) fields.insert(name, value);
    const std::optional<Refusal> r = checkHeader(c.version, c.method, fields, limits);
    // An empty result means the header passed, which the table writes as 0.
    EXPECT_EQ(r ? r->error.status : 0u, c.status) << c.method << " " << c.version;
    if (r) {
      // Every refusal in this table must also close the connection, unlike the overlong target
      // above.
      EXPECT_TRUE(r->close);
    }
  }
  http::fields many;
  many.insert("Host", "x");
  // Host is already in, so adding limits.fields more makes the total exactly one over the limit.
  for (std::size_t i = 0; i < limits.fields; ++i) many.insert("X-" + std::to_string(i), "v");
  EXPECT_EQ(checkHeader(11, "GET", many, limits)->error.status, 431u);
}

}  // namespace
}  // namespace terragram::explore
