// The explorer's parts without a socket: paths and numbers, options, the
// tile cache, the render queue, the tile encoder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "../png_inspect.h"
#include "explore/access_log.h"
#include "webassets/assets.h"
#include "explore/options.h"
#include "explore/page_config.h"
#include "explore/routes.h"
#include "explore/tile_cache.h"
#include "formats/tile_png.h"
#include "explore/tile_render.h"
#include "explore/tile_service.h"
#include "formats/json.h"
#include "map/palette.h"

namespace terragram::explore {
namespace {

// A row names a path and the route it must give. The status is compared for error rows alone, so
// rows that succeed carry 0 there.
struct RouteCase {
  std::string path;
  Route::Kind kind;
  unsigned status;  // for errors
};

TEST(ExploreRoutes, PathsMapToRoutesOrErrors) {
  using K = Route::Kind;
  // The rows separate two refusals. A path whose shape fits no route is a 404, such as
  // /dem/1/log/0/0/0.png, since elevation paths have no palette segment. A path of the right shape
  // with a bad field is a 400, such as zoom 25 or coordinate 16777216, one past the largest
  // accepted. Numbers have a single spelling: 01, 00 and -0 are refused, so one tile can't be
  // asked for under several paths.
  const std::vector<RouteCase> cases = {
      {"/", K::Asset, 0},
      {"/index.html", K::Asset, 0},
      {"/leaflet/images/layers.png", K::Asset, 0},
      {"/health", K::Health, 0},
      {"/config.json", K::Config, 0},
      {"/map.png", K::Map, 0},
      {"/heights.png", K::Map, 0},
      {"/heights.tif", K::Map, 0},
      {"/tiles/0/log/0/0/0.png", K::Tile, 0},
      {"/tiles/15/lin/24/-16777215/16777215@2x.png", K::Tile, 0},
      {"/tiles/7/lin.json", K::TileJson, 0},
      {"/dem/log/0/0/0.png", K::Tile, 0},
      {"/dem/lin/24/-16777215/16777215@2x.png", K::Tile, 0},
      {"/dem/log.json", K::TileJson, 0},
      {"/dem/spin.json", K::Error, 400},
      {"/dem/spin/0/0/0.png", K::Error, 400},
      {"/dem/log/25/0/0.png", K::Error, 400},
      {"/dem/log/0/16777216/0.png", K::Error, 400},
      {"/dem/log/0/01/0.png", K::Error, 400},
      {"/dem/1/log/0/0/0.png", K::Error, 404},
      {"/dem/log/0/0/0.jpg", K::Error, 404},
      {"/dem/log/0/0", K::Error, 404},
      {"/dem/1/log.json", K::Error, 404},
      {"/dem", K::Error, 404},
      {"/tiles/16/log/0/0/0.png", K::Error, 400},
      {"/tiles/1/log/25/0/0.png", K::Error, 400},
      {"/tiles/1/log/0/16777216/0.png", K::Error, 400},
      {"/tiles/1/log/0/0/-16777216.png", K::Error, 400},
      {"/tiles/1/log/0/nan/0.png", K::Error, 400},
      {"/tiles/1/log/0/1e999/0.png", K::Error, 400},
      {"/tiles/1/log//0/0.png", K::Error, 400},
      {"/tiles/1/log/0/0/.png", K::Error, 400},
      {"/tiles/1/log/0/-0/0.png", K::Error, 400},
      {"/tiles/1/log/00/0/0.png", K::Error, 400},
      {"/tiles/1/log/0/0/0@3x.png", K::Error, 404},
      {"/tiles/1/log/0/0/0@1.5x.png", K::Error, 404},
      {"/tiles/01/log/0/0/0.png", K::Error, 400},
      {"/tiles/1/LOG/0/0/0.png", K::Error, 400},
      {"/tiles/1/log/0/0/0.jpg", K::Error, 404},
      {"/tiles/1/log/0/0", K::Error, 404},
      {"/tiles/1/log/0/0/0/0.png", K::Error, 404},
      {"/tiles/1/log/0/0%2F0.png", K::Error, 404},
      {"/tiles/../health", K::Error, 404},
      {"/./health", K::Error, 404},
      {"/tiles/1/log/0/0/0.png\x01", K::Error, 404},
      {"/a b", K::Error, 404},
      {"/a\\b", K::Error, 404},
      {"health", K::Error, 404},
      {"", K::Error, 404},
      {"http://host/health", K::Error, 404},
  };
  // The path is streamed into each failure message because the table is one test, and a bare
  // mismatch of kinds would not say which row broke.
  for (const RouteCase& c : cases) {
    const Route r = routeFor(c.path);
    EXPECT_EQ(r.kind, c.kind) << c.path;
    if (c.kind == K::Error) {
      EXPECT_EQ(r.error.status, c.status) << c.path;
    }
  }
  // Only the plain path decides; what the asset table holds is another matter.
  EXPECT_EQ(routeFor("/").asset, "/index.html");
  // The asset field keeps the request path with its leading slash, and only "/" is rewritten, to
  // the index page.
  EXPECT_EQ(routeFor("/leaflet/leaflet.js").asset, "/leaflet/leaflet.js");
}

// Parses one palette path and one elevation path with the same zoom, x and y, then checks the
// window arithmetic on keys built by hand, so that a parsing mistake and a window mistake show up
// apart.
TEST(ExploreRoutes, TileFieldsAndWindows) {
  const Route r = routeFor("/tiles/12/lin/8/-3/5@2x.png");
  ASSERT_EQ(r.kind, Route::Kind::Tile);
  EXPECT_EQ(r.tile.palette, 12);
  EXPECT_EQ(r.tile.spiral, SpiralKind::Linear);
  EXPECT_EQ(r.tile.z, 8);
  EXPECT_EQ(r.tile.x, -3);
  EXPECT_EQ(r.tile.y, 5);
  EXPECT_TRUE(r.tile.hiDpi);
  EXPECT_FALSE(r.tile.dem);

  // An elevation tile has the palette tile's window; only `dem` tells them apart.
  const Route dem = routeFor("/dem/lin/8/-3/5@2x.png");
  ASSERT_EQ(dem.kind, Route::Kind::Tile);
  EXPECT_TRUE(dem.tile.dem);
  // Elevation paths carry no palette, so the field must be 0. A stray value here would give one
  // elevation tile several packed keys.
  EXPECT_EQ(dem.tile.palette, 0);
  EXPECT_EQ(dem.tile.spiral, SpiralKind::Linear);
  EXPECT_EQ(dem.tile.z, 8);
  EXPECT_EQ(dem.tile.x, -3);
  EXPECT_EQ(dem.tile.y, 5);
  EXPECT_TRUE(dem.tile.hiDpi);
  // Palette 12 in one key and 0 in the other must not influence the window, which depends on zoom,
  // x, y and hiDpi.
  const Window a = tileWindow(r.tile), b = tileWindow(dem.tile);
  EXPECT_EQ(a.xmin, b.xmin);
  EXPECT_EQ(a.ymin, b.ymin);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.samples, b.samples);
  const Route json = routeFor("/dem/log.json");
  EXPECT_TRUE(json.tile.dem);
  EXPECT_EQ(json.tile.spiral, SpiralKind::Logarithmic);

  // Here x and y are tile numbers, while xmin and ymin are map coordinates. The two pairs are
  // crossed: xmin follows y and ymin follows x.
  struct WindowCase {
    int z;
    std::int32_t x, y;
    bool hiDpi;
    float xmin, ymin, width;
    std::uint32_t samples;
  };
  // The width is 65536 divided by 2 to the power z, xmin is y times the width and ymin is x times
  // the width. For zoom 8, x -3, y 5: the width is 65536 / 256 = 256, xmin is 5 * 256 = 1280 and
  // ymin is -3 * 256 = -768. hiDpi doubles the samples from 256 to 512 and leaves the width alone.
  for (const WindowCase& c : {
           WindowCase{0, 0, 0, false, 0, 0, 65536, 256},
           WindowCase{0, -1, 2, true, 131072, -65536, 65536, 512},
           WindowCase{8, -3, 5, false, 1280, -768, 256, 256},
           WindowCase{16, 7, -9, false, -9, 7, 1, 256},
           WindowCase{24, -16777215, 16777215, false, 65535.99609375f, -65535.99609375f,
                      0.00390625f, 256},
       }) {
    TileKey key;
    key.z = c.z;
    key.x = c.x;
    key.y = c.y;
    key.hiDpi = c.hiDpi;
    const Window w = tileWindow(key);
    // Exact equality is right for these floats. Even at zoom 24 the corner is 16777215 / 256 =
    // 65535.99609375, and 16777215 fits the 24-bit significand of a float, so nothing is rounded.
    EXPECT_EQ(w.xmin, c.xmin) << c.z << "/" << c.x << "/" << c.y;
    EXPECT_EQ(w.ymin, c.ymin) << c.z << "/" << c.x << "/" << c.y;
    EXPECT_EQ(w.width, c.width) << c.z;
    EXPECT_EQ(w.samples, c.samples);
  }
}

// The tile cache is looked up by the packed key, so two tiles sharing a key would be served in
// place of each other. The loops combine the extreme values of each field with small ones around
// zero, where a sign or a field overflowing into its neighbour would show. They make 400 keys with
// palette 0 and 200 with palette 15.
TEST(ExploreRoutes, PackedKeysAreDistinct) {
  std::map<std::uint64_t, std::string> seen;
  for (int palette : {0, 15}) {
    for (SpiralKind s : {SpiralKind::Logarithmic, SpiralKind::Linear}) {
      for (int z : {0, 24}) {
        for (std::int32_t x : {-16777215, -1, 0, 1, 16777215}) {
          for (std::int32_t y : {-16777215, -1, 0, 1, 16777215}) {
            for (bool hi : {false, true}) {
              for (bool dem : {false, true}) {
                if (dem && palette != 0) continue;  // elevation tiles have palette 0
                const TileKey k{palette, s, z, x, y, hi, dem};
                const std::string name = std::string(dem ? "dem/" : "") + std::to_string(palette) +
                                         spiralName(s) + std::to_string(z) + "/" +
                                         std::to_string(x) + "/" + std::to_string(y) +
                                         (hi ? "@2x" : "");
                // emplace leaves an existing entry untouched and returns it, so on a collision
                // it->second still names the tile that took the key first.
                const auto [it, inserted] = seen.emplace(k.packed(), name);
                EXPECT_TRUE(inserted) << name << " collides with " << it->second;
              }
            }
          }
        }
      }
    }
  }
}

TEST(ExploreRoutes, FloatsReadLikeTheMapCommandButStrictly) {
  struct Case {
    std::string text;
    bool ok;
    float value;
  };
  // Whole-string matching is the rule: spaces on either side, trailing letters, hex and an
  // unfinished exponent are refused. Overflow such as 1e999 is refused too instead of becoming
  // infinity, while 3.4028235e38, the largest finite float, is accepted. A leading plus is
  // allowed.
  for (const Case& c : {Case{"1.5", true, 1.5f}, Case{"-2000", true, -2000}, Case{"1e3", true, 1000},
                        Case{"0.1", true, 0.1f}, Case{"-0", true, -0.0f}, Case{"+4", true, 4},
                        Case{"3.4028235e38", true, 3.4028235e38f}, Case{"nan", false, 0},
                        Case{"inf", false, 0}, Case{"1e999", false, 0}, Case{"-1e999", false, 0},
                        Case{"", false, 0}, Case{" 1", false, 0}, Case{"1 ", false, 0},
                        Case{"1x", false, 0}, Case{"0x10", false, 0}, Case{"--1", false, 0},
                        Case{"1e", false, 0}}) {
    const std::optional<float> v = parseFloat(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << '"' << c.text << '"';
    // Both conditions are needed. Dereferencing an empty optional is undefined, and a value
    // returned for a row that should fail has already been reported by the check above.
    if (v && c.ok) {
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
}

// Each case starts from one valid query and changes a parameter or two, so a refusal can be put
// down to that change. The second half checks the values parsed from a single accepted query.
TEST(ExploreRoutes, MapQueries) {
  struct Case {
    std::map<std::string, std::string> query;
    bool ok;
    std::string error;  // start of the message
  };
  const std::map<std::string, std::string> good = {
      {"xmin", "-2000"}, {"ymin", "-2000"}, {"width", "4000"}, {"size", "1024"}};
  // Works on a copy, so the shared valid query stays as it is between cases. The value "<absent>"
  // is a marker that removes the parameter altogether, which differs from sending it empty.
  auto with = [&good](std::map<std::string, std::string> changes) {
    auto q = good;
    for (auto& [k, v] : changes) {
      if (v == "<absent>") {
        q.erase(k);
      } else {
        q[k] = v;
      }
    }
    return q;
  };
  // Width may be negative but not zero, in either sign. It is also refused when the far edge
  // leaves the float range: xmin 3e38 plus width 3e38 is 6e38, above the largest float of about
  // 3.4e38. That error is charged to width although both numbers are valid alone. The size limit
  // of 8192 passed below is inclusive.
  for (const Case& c : {Case{good, true, ""},
                        Case{with({{"palette", "15"}, {"spiral", "lin"}}), true, ""},
                        Case{with({{"size", "8192"}}), true, ""},
                        Case{with({{"size", "8193"}}), false, "size"},
                        Case{with({{"size", "0"}}), false, "size"},
                        Case{with({{"size", "<absent>"}}), false, "size"},
                        Case{with({{"xmin", "<absent>"}}), false, "xmin"},
                        Case{with({{"ymin", "nan"}}), false, "ymin"},
                        Case{with({{"width", "0"}}), false, "width"},
                        Case{with({{"width", "-5"}}), true, ""},
                        Case{with({{"width", "-0"}}), false, "width"},
                        Case{with({{"xmin", "-3e38"}, {"width", "-3e38"}}), false, "width"},
                        Case{with({{"xmin", "3e38"}, {"width", "3e38"}}), false, "width"},
                        Case{with({{"palette", "16"}}), false, "palette"},
                        Case{with({{"spiral", "spin"}}), false, "spiral"}}) {
    HttpError error;
    const auto request = parseMapRequest(
        [&c](const char* name) {
          // A null pointer stands for a missing parameter. The returned text belongs to the case's
          // own map, which outlives the parse.
          const auto it = c.query.find(name);
          return it == c.query.end() ? nullptr : it->second.c_str();
        },
        8192, error);
    EXPECT_EQ(request.has_value(), c.ok) << error.message;
    if (!c.ok) {
      EXPECT_EQ(error.status, 400u);
      // rfind with position 0 can match only at the start, so this tests that the message begins
      // with the name of the offending parameter.
      EXPECT_EQ(error.message.rfind(c.error, 0), 0u) << error.message;
    }
  }
  HttpError error;
  const auto request = parseMapRequest(
      [](const char* name) -> const char* {
        // The map is rebuilt on every lookup and dies on return, yet the returned pointer stays
        // valid because the values are pointers to string literals. Values of type std::string
        // would leave the caller with a dangling pointer.
        const std::map<std::string, const char*> q = {
            {"palette", "3"}, {"spiral", "lin"}, {"xmin", "0.1"}, {"ymin", "-7.25"}, {"width", "33.3"},
            {"size", "129"}};
        const auto it = q.find(name);
        return it == q.end() ? nullptr : it->second;
      },
      8192, error);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->palette, 3);
  EXPECT_EQ(request->spiral, SpiralKind::Linear);
  // 0.1 and 33.3 have no exact binary form, so equality with the float literals shows that the
  // text was rounded to the same float the compiler picks.
  EXPECT_EQ(request->window.xmin, 0.1f);
  EXPECT_EQ(request->window.ymin, -7.25f);
  EXPECT_EQ(request->window.width, 33.3f);
  EXPECT_EQ(request->window.samples, 129u);
}

TEST(ExploreRoutes, HostsAreValidatedBeforeTheyReachAUrl) {
  // The accepted forms are a name, an IPv4 address or a bracketed IPv6 address, each with an
  // optional port up to 65535.
  for (const char* good : {"localhost", "127.0.0.1:8080", "maps.example.org", "[::1]", "[::1]:80",
                           "a-b.c", "[2001:db8::7]:65535"}) {
    EXPECT_TRUE(validHost(good).has_value()) << good;
  }
  // The list covers characters that would end or alter a URL's host part (slash, backslash, quote,
  // @, angle brackets, space), empty labels as in a..b, broken brackets, and ports that are empty,
  // zero, above 65535 or not wholly digits.
  for (const char* bad : {"", "exa mple", "a/b", "a\"b", "<x>", "a..b", ".a", "host:", "host:0",
                          "host:65536", "host:8x", "[::1", "[::g]", "[]", "[::1]x", "a@b",
                          "host:80:80", "a\\b"}) {
    EXPECT_FALSE(validHost(bad).has_value()) << bad;
  }
}

TEST(ExploreRoutes, UnknownTileSuffixesSayWhatIsServed) {
  for (const char* path : {"/tiles/1/log/0/0/0@3x.png", "/tiles/1/log/0/0/0.webp"}) {
    const Route r = routeFor(path);
    EXPECT_EQ(r.error.status, 404u) << path;
    // The message must mention the suffix that does work, so that someone who asked for @3x or
    // webp learns the alternative from the error itself.
    EXPECT_NE(r.error.message.find("@2x.png"), std::string::npos) << r.error.message;
  }
  EXPECT_NE(routeFor("/tiles/1/log/0/0/0@3x.png").error.message.find("'@3x.png'"), std::string::npos);
}

// (The server passes the forwarded headers only from a trusted proxy.)
TEST(ExploreRoutes, PublicBaseUrlFollowsTheProxyHeaders) {
  // A null pointer means the header was not sent, which lets the next source decide. An empty
  // string means it was sent with nothing in it, and that is a 400, not a fallback.
  struct Case {
    const char *host, *forwardedHost, *forwardedProto;
    std::string base;  // empty: a 400
  };
  // The forwarded host wins over Host, and with neither the listening address given below is used.
  // The scheme is http unless a forwarded one replaces it. Lists are cut at commas and trimmed: "
  // b , a.example:8443 " yields a.example:8443 and " https,\thttp " yields http. Earlier entries
  // are not validated, so "bad/host, a.example" passes, but a trailing comma leaves an empty last
  // entry and fails.
  for (const Case& c : {
           Case{nullptr, nullptr, nullptr, "http://127.0.0.1:8080"},
           Case{"maps.example.org", nullptr, nullptr, "http://maps.example.org"},
           Case{"127.0.0.1:8080", "maps.example.org", "https", "https://maps.example.org"},
           // Of a list, the last entry: the one the proxy itself wrote.
           Case{"127.0.0.1:8080", " b , a.example:8443 ", " https,\thttp ", "http://a.example:8443"},
           Case{"127.0.0.1:8080", nullptr, "http, https", "https://127.0.0.1:8080"},
           Case{"127.0.0.1:8080", "bad/host, a.example", nullptr, "http://a.example"},
           Case{"127.0.0.1:8080", "a.example, bad/host", nullptr, ""},
           Case{"127.0.0.1:8080", "a.example,", nullptr, ""},
           Case{"127.0.0.1:8080", nullptr, "https, ftp", ""},
           Case{nullptr, "[::1]:9000", nullptr, "http://[::1]:9000"},
           Case{"127.0.0.1:8080", nullptr, "ftp", ""},
           Case{"127.0.0.1:8080", nullptr, "", ""},
           Case{"127.0.0.1:8080", "a/b", nullptr, ""},
           Case{"127.0.0.1:8080", "", nullptr, ""},
           Case{"bad host", nullptr, nullptr, ""},
       }) {
    HttpError error;
    const auto base = publicBaseUrl({c.host, c.forwardedHost, c.forwardedProto}, "127.0.0.1:8080", error);
    // The fields may be null, and building a std::string from a null pointer is undefined, so a
    // dash takes their place in the failure text.
    const std::string what = std::string(c.host ? c.host : "-") + " | " +
                             (c.forwardedHost ? c.forwardedHost : "-") + " | " +
                             (c.forwardedProto ? c.forwardedProto : "-");
    if (c.base.empty()) {
      EXPECT_FALSE(base.has_value()) << what;
      EXPECT_EQ(error.status, 400u) << what;
    } else {
      EXPECT_EQ(base.value_or("(none)"), c.base) << what;
    }
  }
}

TEST(ExploreRoutes, PublicUrlsAreCheckedAndNormalised) {
  // Normalising lowers the case of the scheme and drops trailing slashes, even several, so that a
  // path starting with a slash can be appended directly. The path itself and the port are kept,
  // even port 80 for http.
  for (const auto& [given, base] : std::vector<std::pair<std::string, std::string>>{
           {"https://maps.example.org", "https://maps.example.org"},
           {"HTTPS://maps.example.org/", "https://maps.example.org"},
           {"http://127.0.0.1:8080/terrain/tiles//", "http://127.0.0.1:8080/terrain/tiles"},
           {"http://[::1]:80/a-b_c.d~e", "http://[::1]:80/a-b_c.d~e"},
       }) {
    EXPECT_EQ(publicUrlBase(given).value_or("(refused)"), base) << given;
  }
  // Refused are a missing or foreign scheme, an empty host, user names, queries, fragments, dot
  // segments, percent escapes and port 0. Doubled slashes count as an error inside the path, as in
  // /a//b, though they are stripped at its end.
  for (const char* bad : {"", "maps.example.org", "ftp://maps.example.org", "https://", "https:///x",
                          "https://user@maps.example.org", "https://maps.example.org?x=1",
                          "https://maps.example.org/a#b", "https://maps.example.org/a//b",
                          "https://maps.example.org/../b", "https://maps.example.org/./b",
                          "https://maps.example.org/a%20b", "https://maps.example.org/a\"b",
                          "https://maps.example.org/a b", "https://exa mple.org", "https://h:0"}) {
    EXPECT_FALSE(publicUrlBase(bad).has_value()) << bad;
  }
}

TEST(ExploreAccessLog, OneCommonLogFormatLinePerRequest) {
  // The last field is seconds since 1970 in UTC; 1797508800 is noon on 17 December 2026, which is
  // why the expected lines end their time with +0000.
  AccessRecord r{"127.0.0.1", "GET", "/tiles/1/log/0/0/0.png", "HTTP/1.1", 200, 1797508800};
  EXPECT_EQ(formatAccessLine(r),
            "127.0.0.1 - - [17/Dec/2026:12:00:00 +0000] \"GET /tiles/1/log/0/0/0.png HTTP/1.1\" 200 -");
  // Quote, newline, backslash and DEL must each come out as \x and two upper-case hex digits.
  // Without that, a request path could close the quoted field early or start a forged second line
  // in the log.
  r.target = std::string_view("/a\"b\nc\\\x7f", 8);
  // A status of 0 and an empty client are both written as a dash, which keeps the number of fields
  // in the line constant for programs that split it.
  r.status = 0;
  r.client = "";
  EXPECT_EQ(formatAccessLine(r),
            "- - - [17/Dec/2026:12:00:00 +0000] \"GET /a\\x22b\\x0Ac\\x5C\\x7F HTTP/1.1\" - -");
  // A request line the parser refused: what arrived of it, escaped the same way.
  const AccessRecord raw{"::1", "", "HEAD /x HTTP/2.0\"", "", 505, 1797508800};
  // Method and protocol are empty here, and the line must not gain spaces for them: the quoted
  // field holds just the text that arrived.
  EXPECT_EQ(formatAccessLine(raw), "::1 - - [17/Dec/2026:12:00:00 +0000] \"HEAD /x HTTP/2.0\\x22\" 505 -");
}

TEST(ExplorePageConfig, JsonNamesWhatIsServedAndEscapesPaths) {
  PageConfig c;
  c.maxSize = 8192;
  c.version = "0.3";
  // The two path keys are left out entirely while their strings are empty, so the page can test
  // for their presence.
  EXPECT_EQ(pageConfigJson(c), R"({"maxSize":8192,"version":"0.3","elevation":false,"heights":false})");
  c.elevation = true;
  c.terragram = "/a \"b\"\\c/terragram";
  c.terragramExport = "/x/terragram-export";
  EXPECT_EQ(pageConfigJson(c), R"({"maxSize":8192,"version":"0.3","elevation":true,"heights":false,)"
                               R"("terragram":"/a \"b\"\\c/terragram","terragramExport":"/x/terragram-export"})");
  EXPECT_EQ(json::quote(std::string("a\nb\x01", 4)), R"("a\u000ab\u0001")");
  // Clearing the paths must remove their keys again, while elevation stays true from the step
  // before. That isolates what the engine and browser rendering add.
  c.terragram.clear();
  c.terragramExport.clear();
  c.engine = "engine/index.js";
  c.renderInBrowser = true;
  EXPECT_EQ(pageConfigJson(c),
            R"({"maxSize":8192,"version":"0.3","elevation":true,"heights":false,)"
            R"("engine":"engine/index.js","render":"browser"})");

  // A build tree is a folder holding CMakeCache.txt; elsewhere no paths.
  char dir[] = "/tmp/terragram-config-XXXXXX";
  // mkdtemp writes the generated name over the X's, so its argument has to be a writable array,
  // and the base path can be copied only after this call.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  // Runs before CMakeCache.txt is created, so the same program path first counts as lying outside
  // a build tree and, after the next step, inside one.
  EXPECT_EQ(pageConfigFor(100, base + "/terragram-explore").terragram, "");
  // Each stream is a temporary that closes at the end of its statement, so both files are on disk
  // before the configuration is read. terragram-export is deliberately not created: its path must
  // stay empty even in a build tree.
  for (const char* name : {"/CMakeCache.txt", "/terragram"}) std::ofstream(base + name) << "x";
  const PageConfig built = pageConfigFor(100, base + "/terragram-explore");
  EXPECT_EQ(built.terragram, base + "/terragram");
  EXPECT_EQ(built.terragramExport, "");
  EXPECT_EQ(built.maxSize, 100u);
  // rmdir removes only an empty directory, so the two files have to go first.
  for (const char* name : {"/CMakeCache.txt", "/terragram"}) std::remove((base + name).c_str());
  rmdir(dir);
}

TEST(ExploreRoutes, TileJsonNamesTheLayerAndItsEncoding) {
  // A palette layer puts palette and spiral into the tile URL and leaves z, x and y as
  // placeholders for the map client. It must not declare an encoding, since its pixels are colours
  // and not heights.
  TileKey palette;
  palette.palette = 11;
  palette.spiral = SpiralKind::Linear;
  const std::string tiles = tileJson(palette, "http://h:1");
  EXPECT_NE(tiles.find("\"tiles\":[\"http://h:1/tiles/11/lin/{z}/{x}/{y}.png\"]"), std::string::npos)
      << tiles;
  EXPECT_EQ(tiles.find("encoding"), std::string::npos) << tiles;

  TileKey dem;
  dem.dem = true;
  const std::string elevation = tileJson(dem, "http://[::1]:8080");
  // The spiral was left at the key's default, which is the logarithmic one, hence "log" in the
  // URL. The parts are searched for one by one, so their order in the document is free.
  for (const char* part : {"\"tilejson\":\"3.0.0\"", "\"encoding\":\"terrarium\"",
                           "\"tiles\":[\"http://[::1]:8080/dem/log/{z}/{x}/{y}.png\"]",
                           "\"minzoom\":0", "\"maxzoom\":24", "\"tileSize\":256",
                           "\"scheme\":\"xyz\"", "logarithmic spiral"}) {
    EXPECT_NE(elevation.find(part), std::string::npos) << part << " in " << elevation;
  }
  EXPECT_EQ(elevation.front(), '{');
  EXPECT_EQ(elevation.back(), '}');
}

TEST(ExploreOptions, Parsing) {
  using A = ParsedOptions::Action;
  struct Case {
    std::vector<std::string> args;
    A action;
  };
  // Numeric limits are tested on both sides where it matters: port 65535 runs and 65536 fails, 16
  // connections run and 15 fail. A flag such as --help takes no value, an option that needs one
  // fails without it, and --version still wins after a valid --port. Browser rendering is accepted
  // only along with an engine, and a proxy list may hold addresses only, with no empty entries.
  for (const Case& c : std::vector<Case>{{{}, A::Run},
                                         {{"--port", "0"}, A::Run},
                                         {{"--port=65535"}, A::Run},
                                         {{"--bind", "::1"}, A::Run},
                                         {{"--bind=0.0.0.0"}, A::Run},
                                         {{"--help"}, A::Help},
                                         {{"--port", "1", "--version"}, A::Version},
                                         {{"--port"}, A::Fail},
                                         {{"--port", "-1"}, A::Fail},
                                         {{"--port", "65536"}, A::Fail},
                                         {{"--port", " 80"}, A::Fail},
                                         {{"--threads", "0"}, A::Fail},
                                         {{"--threads", "257"}, A::Fail},
                                         {{"--cache-mb", "1048577"}, A::Fail},
                                         {{"--max-size", "0"}, A::Fail},
                                         {{"--max-size", "65536"}, A::Fail},
                                         {{"--bind", "example.org"}, A::Fail},
                                         {{"--help=1"}, A::Fail},
                                         {{"--access-log", "-"}, A::Run},
                                         {{"--access-log="}, A::Fail},
                                         {{"--access-log"}, A::Fail},
                                         {{"--max-connections", "16"}, A::Run},
                                         {{"--max-connections", "15"}, A::Fail},
                                         {{"--map-renders", "0"}, A::Fail},
                                         {{"--map-renders", "65"}, A::Fail},
                                         {{"--min-rate", "0"}, A::Run},
                                         {{"--min-rate", "-1"}, A::Fail},
                                         {{"--public-url", "https://maps.example.org/t/"}, A::Run},
                                         {{"--public-url", "maps.example.org"}, A::Fail},
                                         {{"--public-url="}, A::Fail},
                                         {{"--trust-proxy", "127.0.0.1,::1"}, A::Run},
                                         {{"--trust-proxy", "127.0.0.1,"}, A::Fail},
                                         {{"--trust-proxy", "127.0.0.1,,::1"}, A::Fail},
                                         {{"--trust-proxy", "proxy.local"}, A::Fail},
                                         {{"--trust-proxy="}, A::Fail},
                                         {{"--engine", "pkg", "--render", "browser"}, A::Run},
                                         {{"--engine", "pkg", "--render", "server"}, A::Run},
                                         {{"--render", "browser"}, A::Fail},
                                         {{"--engine", "pkg", "--render", "client"}, A::Fail},
                                         {{"--engine="}, A::Fail},
                                         {{"serve"}, A::Fail}}) {
    const ParsedOptions p = parseOptions(c.args);
    EXPECT_EQ(p.action, c.action) << (c.args.empty() ? "(none)" : c.args.front());
    if (c.action == A::Fail) {
      EXPECT_FALSE(p.error.empty());
    }
  }
  // Mixes the "--name value" and "--name=value" forms in one command line. Zero is a real value
  // for port and cache size and must not be replaced by the defaults.
  const ParsedOptions p = parseOptions(
      {"--bind", "::1", "--port=0", "--threads", "3", "--cache-mb", "0", "--max-size", "65535"});
  ASSERT_EQ(p.action, A::Run);
  EXPECT_EQ(p.options.bind, "::1");
  EXPECT_EQ(p.options.port, 0);
  EXPECT_EQ(p.options.threads, 3u);
  EXPECT_EQ(p.options.cacheMb, 0u);
  EXPECT_EQ(p.options.maxSize, 65535u);
  EXPECT_EQ(p.options.accessLog, "");
  EXPECT_EQ(parseOptions({"--access-log=/tmp/a.log"}).options.accessLog, "/tmp/a.log");
  // --trust-proxy accumulates: a comma list and a later repeat of the option end up in one list,
  // in the order given. The public URL is stored normalised, with a lower-case scheme and no
  // trailing slash.
  const ParsedOptions q =
      parseOptions({"--max-connections", "100", "--map-renders=5", "--min-rate", "64", "--public-url",
                    "HTTP://maps.example.org/t/", "--trust-proxy", "10.0.0.1,::1", "--trust-proxy=10.0.0.2"});
  ASSERT_EQ(q.action, A::Run) << q.error;
  EXPECT_EQ(q.options.maxConnections, 100u);
  EXPECT_EQ(q.options.mapRenders, 5u);
  EXPECT_EQ(q.options.minRateKb, 64u);
  EXPECT_EQ(q.options.publicUrl, "http://maps.example.org/t");
  EXPECT_EQ(q.options.trustedProxies, (std::vector<std::string>{"10.0.0.1", "::1", "10.0.0.2"}));
  const ExploreOptions defaults = parseOptions({}).options;
  EXPECT_EQ(defaults.maxConnections, 2048u);
  EXPECT_EQ(defaults.mapRenders, 2u);
  EXPECT_EQ(defaults.minRateKb, 128u);
  EXPECT_TRUE(defaults.publicUrl.empty());
  EXPECT_TRUE(defaults.trustedProxies.empty());
  EXPECT_EQ(defaults.bind, "127.0.0.1");
  EXPECT_EQ(defaults.port, 8080);
  EXPECT_EQ(defaults.maxSize, 8192u);
  // Only a lower bound is asserted for the thread count, because a service with no render thread
  // would never answer a queued tile.
  EXPECT_GE(renderThreads(defaults), 1u);
}

TEST(ExploreAssets, ContentTypesAndEmbeddedFiles) {
  using webassets::Asset;
  // The type follows the extension of the file name. In "/.png" the dot opens the name, so there
  // is no extension and the generic binary type applies, as for README.
  for (auto [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"/index.html", "text/html; charset=utf-8"},
           {"/leaflet/leaflet.js", "text/javascript; charset=utf-8"},
           {"/style.css", "text/css; charset=utf-8"},
           {"/leaflet/images/layers-2x.png", "image/png"},
           {"/a.json", "application/json"},
           {"/.png", "application/octet-stream"},
           {"/README", "application/octet-stream"}}) {
    EXPECT_EQ(webassets::contentTypeFor(path), type) << path;
  }
  // The map's keys are views, not copies. Both callers pass a temporary vector, so the characters
  // behind each path must live longer than the vector that lists them.
  const auto sizesOf = [](const std::vector<Asset>& assets) {
    std::map<std::string_view, std::size_t> sizes;
    for (const Asset& a : assets) sizes[a.path] = a.size;
    return sizes;
  };
  // The explorer serves its page and libraries, not the static site's page.
  auto served = sizesOf(webassets::explorerAssets());
  for (const char* required : {"/index.html", "/viewer.js", "/leaflet/leaflet.js", "/leaflet/leaflet.css",
                               "/leaflet/images/layers.png", "/leaflet/images/marker-icon.png",
                               "/maplibre/maplibre-gl.js"}) {
    // The assertion has to come before the lookup below, because operator[] on a missing path
    // would insert it with size 0.
    ASSERT_TRUE(served.count(required)) << required;
    EXPECT_GT(served[required], 0u) << required;
  }
  for (const auto& [path, size] : served) {
    EXPECT_FALSE(path.starts_with("/site/") || path.starts_with("/pmtiles/")) << path;
  }
  // A site folder: relative paths, its own page instead of the explorer's,
  // MapLibre only with relief.
  struct SiteCase {
    bool relief;
    std::vector<std::string_view> present, absent;
  };
  // Relief decides whether the MapLibre files are included. The leading-slash form "/index.html"
  // is listed as absent to show that site paths are relative, unlike the explorer's.
  for (const SiteCase& c : std::vector<SiteCase>{
           {false,
            {"index.html", "site.js", "viewer-core.js", "viewer.css", "leaflet/leaflet.js",
             "leaflet/images/layers.png", "pmtiles/pmtiles.js", "pmtiles/LICENSE"},
            {"viewer.js", "maplibre/maplibre-gl.js", "/index.html"}},
           {true, {"index.html", "maplibre/maplibre-gl.js", "maplibre/maplibre-gl-worker.js"}, {"viewer.js"}}}) {
    auto site = sizesOf(webassets::siteAssets(c.relief));
    for (std::string_view p : c.present) EXPECT_TRUE(site.count(p)) << p << " relief " << c.relief;
    for (std::string_view p : c.absent) EXPECT_FALSE(site.count(p)) << p << " relief " << c.relief;
    // Compares sizes, not contents: different sizes are enough to prove that the site has its own
    // index page.
    EXPECT_NE(site["index.html"], served["/index.html"]);
    for (const auto& [path, size] : site) {
      // The paths are meant to be placed under a folder, so an absolute one or one containing ".."
      // would land outside it.
      EXPECT_FALSE(path.starts_with("/") || path.find("..") != std::string_view::npos) << path;
    }
  }
  // A static host types files by their extension from its own list: a site
  // holds only extensions that stock lists (Debian's nginx mime.types,
  // Apache's, python's http.server) all give the right type.
  for (const Asset& a : webassets::siteAssets(true)) {
    if (a.path.ends_with("/LICENSE")) continue;  // text; any type shows it
    const auto dot = a.path.rfind('.');
    // A file without a dot gets an empty extension, which is not on the list below, so a new asset
    // of that kind fails here unless it is a LICENSE.
    const std::string_view extension = dot == std::string_view::npos ? "" : a.path.substr(dot);
    EXPECT_TRUE(extension == ".html" || extension == ".js" || extension == ".css" || extension == ".png" ||
                extension == ".json" || extension == ".map" || extension == ".txt")
        << a.path;
  }
}

// Builds a tile of a chosen size with a real entity tag, since the cache counts the tag's length
// as well as the image bytes.
std::shared_ptr<const EncodedTile> tileOf(std::size_t bytes) {
  auto t = std::make_shared<EncodedTile>();
  t->png.assign(bytes, 'x');
  t->etag = entityTag(t->png);
  return t;
}

TEST(ExploreTileCache, EvictsLeastRecentlyUsedWithinItsBudget) {
  // The cost of one entry is 1000 image bytes, 18 characters of entity tag and the cache's fixed
  // overhead. The budget is exactly three of these, so the equality check further down also shows
  // that a full budget is allowed.
  const std::uint64_t entry = 1000 + 18 + TileCache::kEntryOverhead;
  TileCache cache(3 * entry);
  cache.insert(1, tileOf(1000));
  cache.insert(2, tileOf(1000));
  cache.insert(3, tileOf(1000));
  EXPECT_EQ(cache.bytes(), 3 * entry);
  // A lookup counts as use. The order of age was 1, 2, 3 and becomes 2, 3, 1, so inserting 4
  // pushes out 2, where plain insertion order would have pushed out 1.
  ASSERT_TRUE(cache.find(1));  // 1 is now the most recent, 2 the least
  cache.insert(4, tileOf(1000));
  EXPECT_TRUE(cache.find(1));
  EXPECT_FALSE(cache.find(2));
  EXPECT_TRUE(cache.find(3));
  EXPECT_TRUE(cache.find(4));
  EXPECT_EQ(cache.size(), 3u);
  // This entry costs 3018 bytes plus one overhead against a budget of 3054 plus three overheads.
  // It fits, but not next to any of the others, so they all have to leave.
  cache.insert(5, tileOf(3 * 1000));  // larger than everything: kept alone
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_LE(cache.bytes(), 3 * entry);
  // An entry that can never fit must be turned away before anything is evicted for it, which is
  // why tile 5 is still found afterwards.
  cache.insert(6, tileOf(4 * 1000));  // larger than the budget: not kept
  EXPECT_FALSE(cache.find(6));
  EXPECT_TRUE(cache.find(5));
  // A budget of zero switches caching off: inserting is harmless and nothing is stored or counted.
  TileCache none(0);
  none.insert(1, tileOf(1));
  EXPECT_FALSE(none.find(1));
  EXPECT_EQ(none.bytes(), 0u);
}

TEST(ExploreTileCache, EntityTagsFollowTheBytes) {
  EXPECT_EQ(entityTag("abc"), entityTag("abc"));
  EXPECT_NE(entityTag("abc"), entityTag("abd"));
  // The tag is a quoted string as HTTP requires, two quotes around 16 characters. The fixed length
  // is what the cache budget test relies on.
  EXPECT_EQ(entityTag("").size(), 18u);
  EXPECT_EQ(entityTag("").front(), '"');
  EXPECT_EQ(entityTag("").back(), '"');
}

// A renderer that blocks until released, and counts what it renders.
class GatedRenderer {
 public:
  // Counts the start and announces it before blocking, so waitStarted can return while the render
  // is still held. Waiting on the condition releases the mutex, which lets the test thread read
  // the counts and open the gate meanwhile.
  std::string operator()(const TileKey& key) {
    std::unique_lock lock(mutex_);
    ++started_[key.x];
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return "tile " + std::to_string(key.x);
  }
  // The gate never closes again, so renders that begin later pass straight through. notify_all is
  // needed because renderers and waitStarted share the one condition variable, and waking a single
  // thread might pick the wrong one.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns at once if that tile has already started, since the condition is checked before
  // sleeping. No wake-up can be missed, because the count changes under the same mutex.
  void waitStarted(std::int32_t x) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_[x] > 0; });
  }
  int started(std::int32_t x) {
    std::lock_guard lock(mutex_);
    return started_[x];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Keyed by x alone, which is enough because the tests vary no other field of the tile key.
  std::map<std::int32_t, int> started_;
  bool open_ = false;
};

// The callback captures nothing and finds its object through arg, so a waiter must stay at one
// address and alive for as long as a service may wake it.
struct CountingWaiter : TileWaiter {
  CountingWaiter() {
    wake = [](void* self) { ++static_cast<CountingWaiter*>(self)->woken; };
    arg = this;
  }
  // Atomic because a render thread increments it while the test thread reads it, in one test by
  // polling.
  std::atomic<int> woken{0};
};

// Other fields keep their defaults, so different x values give different tiles and equal ones ask
// for the same tile.
TileKey keyAt(std::int32_t x) {
  TileKey k;
  k.x = x;
  return k;
}

TEST(ExploreTileService, JoinsDropsRefusesAndCaches) {
  TileCache cache(1 << 20);
  GatedRenderer gate;
  // One render thread and room for two queued tiles. With that thread held at the gate, the
  // outcome of each request below is fixed and not a matter of timing.
  TileService service(1, 2, cache, [&gate](const TileKey& k) { return gate(k); });
  // The waiters are declared after the service and so destroyed before it. The call to stop()
  // further down must therefore settle them while they still exist.
  CountingWaiter running, joined, queuedA, leaving, refused, late;
  ASSERT_EQ(service.request(keyAt(0), running), TileService::Outcome::Queued);
  // Without this wait tile 0 might still be in the queue and take one of its two places, and tile
  // 2 would then be refused.
  gate.waitStarted(0);  // the only thread is busy with tile 0
  // A second request for a tile already being rendered attaches to that render and takes no place
  // in the queue, so the count below is 2, for tiles 1 and 2.
  EXPECT_EQ(service.request(keyAt(0), joined), TileService::Outcome::Queued);
  EXPECT_EQ(service.request(keyAt(1), queuedA), TileService::Outcome::Queued);
  EXPECT_EQ(service.request(keyAt(2), leaving), TileService::Outcome::Queued);
  EXPECT_EQ(service.request(keyAt(3), refused), TileService::Outcome::Full);
  EXPECT_EQ(service.queued(), 2u);
  EXPECT_TRUE(service.cancel(leaving));  // its client went away before the render started
  // The first call removed the waiter, so there is nothing left to cancel, and the tile nobody
  // wants any more gives its place back.
  EXPECT_FALSE(service.cancel(leaving));
  EXPECT_EQ(service.queued(), 1u);
  // The gate has to open before stop(), because the render of tile 0 can't finish while it is
  // shut. The checks that follow don't wait, so stop() must return only after the remaining
  // waiters have been answered.
  gate.open();
  service.stop();  // tile 1 may or may not have started; either way it is answered

  EXPECT_EQ(running.woken, 1);
  EXPECT_EQ(joined.woken, 1);
  EXPECT_EQ(queuedA.woken, 1);
  // Neither a cancelled nor a refused waiter may be called back: its owner is free to destroy it
  // as soon as it has that answer.
  EXPECT_EQ(leaving.woken, 0);
  EXPECT_EQ(refused.woken, 0);
  ASSERT_TRUE(running.tile);
  EXPECT_EQ(running.tile->png, "tile 0");
  // Compares the shared pointers, so both waiters must hold the very same tile and not two equal
  // ones.
  EXPECT_EQ(joined.tile, running.tile);  // one render for both
  EXPECT_EQ(gate.started(0), 1);
  EXPECT_EQ(gate.started(2), 0);  // dropped before it started
  // If stop() overtook tile 1 in the queue, the waiter gets a 503 in place of an image. Asserting
  // a tile here would make the test depend on thread timing.
  if (!queuedA.tile) {
    EXPECT_EQ(queuedA.error.status, 503u);
  }
  const TileServiceStats stats = service.stats();
  EXPECT_EQ(stats.joined, 1u);
  EXPECT_EQ(stats.dropped, 1u);
  EXPECT_EQ(stats.refused, 1u);

  // A rendered tile is served from the cache from then on.
  TileService again(1, 2, cache, [](const TileKey&) -> std::string { throw std::runtime_error("no"); });
  // This service's renderer throws, so the tile can only have come from the cache the first
  // service filled. Ready means the tile is in the waiter on return, hence no wake-up.
  EXPECT_EQ(again.request(keyAt(0), late), TileService::Outcome::Ready);
  ASSERT_TRUE(late.tile);
  EXPECT_EQ(late.tile->png, "tile 0");
  EXPECT_EQ(late.woken, 0);
}

TEST(ExploreTileService, AFailedRenderIsAnErrorForEveryWaiterAndNotCached) {
  TileCache cache(1 << 20);
  TileService service(2, 8, cache,
                      [](const TileKey&) -> std::string { throw std::runtime_error("broken"); });
  CountingWaiter a;
  ASSERT_EQ(service.request(keyAt(5), a), TileService::Outcome::Queued);
  while (a.woken == 0) std::this_thread::yield();
  // The tile and error fields are read only after the counter has changed, as the render thread
  // fills them before it wakes the waiter.
  EXPECT_FALSE(a.tile);
  EXPECT_EQ(a.error.status, 500u);
  // Keeping a failure would make a passing fault permanent for that tile. With nothing stored, a
  // later request can try the render again.
  EXPECT_FALSE(cache.find(keyAt(5).packed()));
  service.stop();
  CountingWaiter b;
  // After stop() no thread is left to serve the queue, so the request has to be turned down at
  // once; queueing it would leave the waiter hanging.
  EXPECT_EQ(service.request(keyAt(6), b), TileService::Outcome::Stopped);
}

TEST(ExploreTilePng, EncodesExactlyThePixelsAndPalette) {
  struct Case {
    std::uint32_t width, height;
    int palette, level;
  };
  // The shapes run from a regular tile down to a single pixel, with an odd width and a wide, flat
  // image, across several palettes and compression levels.
  for (const Case& c : {Case{256, 256, 1, 6}, Case{1, 1, 0, 1}, Case{3, 5, 15, 12}, Case{512, 2, 7, 6}}) {
    TilePngEncoder encoder(c.width, c.height);
    std::vector<unsigned char> pixels;
    for (std::uint32_t r = 0; r < c.height; ++r) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        // A pattern that varies along both axes, so swapped rows or columns would be noticed. The
        // shift applies to x * x: for r = 1 and x = 4 it gives 31 + 28 + 2 = 61. The mask keeps
        // values within one byte.
        const auto v = static_cast<std::uint8_t>((r * 31 + x * 7 + (x * x >> 3)) & 0xff);
        encoder.row(r)[x] = v;
        pixels.push_back(v);
      }
    }
    const std::string png = encoder.encode(genColorMap(c.palette), c.level);
    const auto chunks = test::pngChunks(png);
    // Fixes the exact chunk sequence: the palette precedes the image data, as PNG demands, all
    // data sits in one IDAT, and no optional chunks are added.
    EXPECT_EQ(test::chunkLayout(chunks), "IHDR PLTE IDAT IEND");
    for (const auto& chunk : chunks) EXPECT_TRUE(chunk.crc_ok) << chunk.type;
    const test::DecodedPng d = test::decodePng(png);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_EQ(d.bit_depth, 8);
    // Colour type 3 is indexed colour, so the decoded pixels are palette indices and can be
    // compared directly with the bytes written.
    EXPECT_EQ(d.colour_type, 3);
    EXPECT_EQ(d.interlace, 0);
    EXPECT_TRUE(d.pixels == pixels);
    // The string variable png does not get in the way here, because the lookup of a name before ::
    // ignores variables and finds the namespace.
    const png::palette palette = genColorMap(c.palette);
    // The sizes must agree before the loop, which indexes the decoded palette by the length of the
    // expected one.
    ASSERT_EQ(d.palette.size(), palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
      EXPECT_EQ(d.palette[i].red, palette[i].red);
      EXPECT_EQ(d.palette[i].green, palette[i].green);
      EXPECT_EQ(d.palette[i].blue, palette[i].blue);
    }
  }
}

// RGB images (elevation tiles) read back exactly, whatever the rows hold:
// the Up filter and its wrap-around are undone by any decoder.
TEST(ExploreTilePng, EncodesRgbPixelsExactly) {
  for (const auto& [width, height] : {std::pair<std::uint32_t, std::uint32_t>{256, 256},
                                      {1, 1}, {3, 7}, {512, 2}}) {
    // The third argument is the number of bytes per pixel, so a row is 3 * width bytes long.
    TilePngEncoder encoder(width, height, 3);
    std::vector<unsigned char> pixels;
    for (std::uint32_t r = 0; r < height; ++r) {
      // i counts bytes and not pixels, so the three channels of a pixel get different values and a
      // mix-up of channels would show.
      for (std::uint32_t i = 0; i < 3 * width; ++i) {
        // For r = 1 and i = 5 this is 131 + 85 + 6 = 222. Larger sums wrap at 256, so a byte is
        // often smaller than the one above it and the filter's difference has to wrap as well.
        const auto v = static_cast<std::uint8_t>((r * 131 + i * 17 + (i * i >> 2)) & 0xff);
        encoder.row(r)[i] = v;
        pixels.push_back(v);
      }
    }
    const std::string png = encoder.encodeRgb(4);
    const auto chunks = test::pngChunks(png);
    // Truecolour images carry no palette, so PLTE must be missing here, unlike in the indexed
    // case.
    EXPECT_EQ(test::chunkLayout(chunks), "IHDR IDAT IEND");
    for (const auto& chunk : chunks) EXPECT_TRUE(chunk.crc_ok) << chunk.type;
    const test::DecodedPng d = test::decodePng(png);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, width);
    EXPECT_EQ(d.height, height);
    EXPECT_EQ(d.bit_depth, 8);
    EXPECT_EQ(d.colour_type, 2);
    EXPECT_TRUE(d.pixels == pixels) << width << "x" << height;
  }
  // Two bytes per pixel match neither image kind and are refused at construction. The next two
  // checks tie each encode method to its own pixel size, since the wrong one would read rows of
  // the wrong length.
  EXPECT_THROW(TilePngEncoder(4, 4, 2), std::invalid_argument);
  EXPECT_THROW(TilePngEncoder(4, 4, 3).encode(genColorMap(1), 4), std::logic_error);
  EXPECT_THROW(TilePngEncoder(4, 4, 1).encodeRgb(4), std::logic_error);
}

// Elevation tiles as served are deflated (rows filtered with Up) well
// below the stored tile's bytes, and read back as exactly the stored
// tile's pixels: at a low zoom (heights far apart: noisy rows deflate
// least), over the sample window, deeper down (heights close together),
// under both spirals and at 512 samples. The bounds are a few points above
// what the tiles take.
TEST(ExploreTilePng, ElevationTilesAreDeflatedLosslessly) {
  struct Case {
    SpiralKind spiral;
    int z;
    std::int32_t x, y;
    bool hiDpi;
    std::size_t percent;  // the most the served tile takes, of the stored one
  };
  // The bounds tighten with zoom, from 85 percent at zoom 0 to 30 at zoom 20, because neighbouring
  // heights grow closer and their differences deflate better. They are upper limits, so a change
  // that compresses better still passes.
  for (const Case& c : {Case{SpiralKind::Logarithmic, 0, -1, -1, false, 85},
                        Case{SpiralKind::Logarithmic, 8, 3, -4, false, 70},
                        Case{SpiralKind::Linear, 14, 200, -90, false, 55},
                        Case{SpiralKind::Logarithmic, 20, 5000, 7000, false, 30},
                        Case{SpiralKind::Linear, 6, 0, 0, true, 72}}) {
    TileKey key;
    key.palette = 0;
    key.dem = true;
    key.spiral = c.spiral;
    key.z = c.z, key.x = c.x, key.y = c.y;
    key.hiDpi = c.hiDpi;
    const std::string what = std::to_string(c.z) + "/" + std::to_string(c.x) + "/" +
                             std::to_string(c.y) + (c.hiDpi ? "@2x" : "");
    // Without a level the tile is made as it is served, while level 0 makes deflate store the
    // bytes uncompressed. Both come from the same key, so they must decode to identical pixels.
    const std::string served = renderTilePng(key);
    const std::string stored = renderTilePng(key, 0);
    const test::DecodedPng a = test::decodePng(served), b = test::decodePng(stored);
    ASSERT_TRUE(a.ok && b.ok) << what << ": " << a.error << b.error;
    EXPECT_EQ(a.colour_type, 2) << what;
    EXPECT_TRUE(a.pixels == b.pixels) << what;
    // Multiplying both sides keeps the comparison in whole numbers, where a division would round
    // the percentage down and let a tile slightly over its bound pass.
    EXPECT_LE(served.size() * 100, stored.size() * c.percent) << what << ": " << served.size() << " of "
                                                    << stored.size() << " bytes";
  }
}

}  // namespace
}  // namespace terragram::explore
