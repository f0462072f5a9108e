// GCC 12 at the sanitizer build's optimisation level warns inside
// libstdc++'s <regex> (a false positive about a std::function moved within
// the regex automaton, located in <functional>, which gtest.h includes).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// terragram-explore as a user meets it: a real server process on a free
// loopback port, real sockets, and the terragram binary as the reference
// for every pixel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "../e2e/png_reading.h"
#include "../png_inspect.h"
#include "formats/height_codes.h"
#include "map/render.h"
#include "../e2e/run_binary.h"
#include "explore_process.h"
#include "http_client.h"
#include "terragram/version.h"

namespace terragram::explore::test {
namespace {

using e2e::DecodedPng;

std::string number(float v) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, v).ptr;
  return std::string(text, end);
}

// The map command's PNG of a window, through the execute command for the
// palettes only it can reach.
DecodedPng referenceMap(int palette, bool linear, float xmin, float ymin, float width, int size) {
  std::string word = "m";
  word += palette < 10 ? static_cast<char>('0' + palette) : static_cast<char>('A' + palette - 10);
  if (linear) word += 'a';
  std::string line = word + " - " + number(xmin) + " " + number(ymin) + " " + number(width) + " " +
                     std::to_string(size);
  if (palette >= 10) line = "x " + line;
  const e2e::RunResult run = e2e::runTerragram({"-q", line});
  EXPECT_EQ(run.exitStatus, 0) << line << "\n" << run.err;
  return e2e::decodePng(run.out);
}

DecodedPng fetchPng(int port, const std::string& path) {
  const HttpResponse r = httpGet(port, path);
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  EXPECT_EQ(r.header("content-type"), "image/png") << path;
  return e2e::decodePng(r.body);
}

void expectSameImage(const DecodedPng& got, const DecodedPng& want, const std::string& what) {
  EXPECT_EQ(got.width, want.width) << what;
  EXPECT_EQ(got.height, want.height) << what;
  EXPECT_EQ(got.palette, want.palette) << what;
  EXPECT_TRUE(got.pixels == want.pixels) << what << ": pixels differ";
  EXPECT_EQ(e2e::imageDigest(got), e2e::imageDigest(want)) << what;
}

struct TileCase {
  int palette;
  bool linear;
  int z;
  std::int32_t x, y;
};

void PrintTo(const TileCase& c, std::ostream* out) {
  *out << c.palette << (c.linear ? "/lin/" : "/log/") << c.z << '/' << c.x << '/' << c.y;
}

class TileExactness : public ::testing::TestWithParam<TileCase> {};

// Each tile and its @2x form have exactly the pixels and colour table of
// the map command's PNG of the tile's window.
TEST_P(TileExactness, TileAndHighDensityTileEqualTheMapCommand) {
  const TileCase c = GetParam();
  ExploreProcess server({"--threads", "2"});
  ASSERT_TRUE(server.started()) << server.log();
  const float w = std::ldexp(1.0f, 16 - c.z);
  const std::string base = "/tiles/" + std::to_string(c.palette) + (c.linear ? "/lin/" : "/log/") +
                           std::to_string(c.z) + "/" + std::to_string(c.x) + "/" +
                           std::to_string(c.y);
  const float xmin = static_cast<float>(c.y) * w, ymin = static_cast<float>(c.x) * w;
  expectSameImage(fetchPng(server.port(), base + ".png"),
                  referenceMap(c.palette, c.linear, xmin, ymin, w, 256), base + ".png");
  expectSameImage(fetchPng(server.port(), base + "@2x.png"),
                  referenceMap(c.palette, c.linear, xmin, ymin, w, 512), base + "@2x.png");
}

INSTANTIATE_TEST_SUITE_P(
    Tiles, TileExactness,
    ::testing::Values(TileCase{0, false, 0, 0, 0}, TileCase{7, true, 0, -1, -1},
                      TileCase{10, false, 8, -3, 5}, TileCase{15, true, 8, 2, -7},
                      TileCase{1, false, 16, -12345, 678}, TileCase{7, false, 16, 4095, -4096},
                      TileCase{0, true, 24, -16777215, 16777215},
                      TileCase{15, false, 24, 12345, -54321}, TileCase{3, true, 5, 0, -1}),
    [](const ::testing::TestParamInfo<TileCase>& info) {
      const TileCase& c = info.param;
      std::ostringstream name;
      name << 'p' << c.palette << (c.linear ? "lin" : "log") << "_z" << c.z << "_x"
           << (c.x < 0 ? "m" : "") << std::abs(c.x) << "_y" << (c.y < 0 ? "m" : "") << std::abs(c.y);
      return name.str();
    });

struct DemCase {
  bool linear;
  int z;
  std::int32_t x, y;
  bool hiDpi;
  double step;  // of the heights: 1/16 of the samples' spacing, from 1/256 to 1/16
};

void PrintTo(const DemCase& c, std::ostream* out) {
  *out << (c.linear ? "lin/" : "log/") << c.z << '/' << c.x << '/' << c.y << (c.hiDpi ? "@2x" : "");
}

class DemTileExactness : public ::testing::TestWithParam<DemCase> {};

// An elevation tile decodes to the shaped height of each sample of the
// palette tile's window rounded to the tile's step (halves up), and those
// heights are the ones the map command quantises into that window's
// indices. The origin under the logarithmic spiral, which has no height,
// reads 0.
TEST_P(DemTileExactness, DecodesToTheHeightsTheMapCommandQuantises) {
  const DemCase c = GetParam();
  ExploreProcess server({"--threads", "2"});
  ASSERT_TRUE(server.started()) << server.log();
  const std::string path = std::string("/dem/") + (c.linear ? "lin/" : "log/") +
                           std::to_string(c.z) + "/" + std::to_string(c.x) + "/" +
                           std::to_string(c.y) + (c.hiDpi ? "@2x.png" : ".png");
  const HttpResponse r = httpGet(server.port(), path);
  ASSERT_EQ(r.status, 200) << path << ": " << r.body;
  EXPECT_EQ(r.header("content-type"), "image/png");
  const terragram::test::DecodedPng tile = terragram::test::decodePng(r.body);
  ASSERT_TRUE(tile.ok) << tile.error;
  const std::uint32_t n = c.hiDpi ? 512 : 256;
  ASSERT_EQ(tile.width, n);
  ASSERT_EQ(tile.height, n);
  ASSERT_EQ(tile.colour_type, 2);
  ASSERT_EQ(tile.bit_depth, 8);

  const float w = std::ldexp(1.0f, 16 - c.z);
  const float xmin = static_cast<float>(c.y) * w, ymin = static_cast<float>(c.x) * w;
  const terragram::Window window{xmin, ymin, w, n};
  const SpiralKind spiral = c.linear ? SpiralKind::Linear : SpiralKind::Logarithmic;
  std::vector<float> heights(std::size_t{n} * n);
  renderHeights(window, wholeWindow(window), spiral, RenderContext{}, heights.data());
  const DecodedPng indices = referenceMap(1, c.linear, xmin, ymin, w, static_cast<int>(n));
  std::size_t far = 0, misquantised = 0, nans = 0;
  for (std::size_t i = 0; i < heights.size(); ++i) {
    const double decoded = heightOfTerrarium(&tile.pixels[3 * i]);
    const float h = heights[i];
    if (std::isnan(h)) {
      ++nans;
      EXPECT_EQ(decoded, 0.0) << "sample " << i;
    } else {
      far += decoded != std::floor(h / c.step + 0.5) * c.step;
    }
    misquantised += quantiseHeight(h) != indices.pixels[i];
  }
  EXPECT_EQ(far, 0u) << path;
  EXPECT_EQ(misquantised, 0u) << path;
  const bool origin = !c.linear && xmin == 0 && ymin == 0;
  EXPECT_EQ(nans, origin ? 1u : 0u) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Tiles, DemTileExactness,
    ::testing::Values(DemCase{false, 0, 0, 0, false, 1.0 / 16}, DemCase{true, 0, 0, 0, true, 1.0 / 16},
                      DemCase{false, 7, -1, -1, false, 1.0 / 16},
                      DemCase{true, 9, 5, -3, true, 1.0 / 64},
                      DemCase{false, 10, -2, 9, false, 1.0 / 64},
                      DemCase{true, 12, 33, -70, false, 1.0 / 256},
                      DemCase{false, 24, -16777215, 16777215, true, 1.0 / 256}),
    [](const ::testing::TestParamInfo<DemCase>& info) {
      const DemCase& c = info.param;
      std::ostringstream name;
      name << (c.linear ? "lin" : "log") << "_z" << c.z << "_x" << (c.x < 0 ? "m" : "")
           << std::abs(c.x) << "_y" << (c.y < 0 ? "m" : "") << std::abs(c.y)
           << (c.hiDpi ? "_2x" : "");
      return name.str();
    });

// Elevation tiles are cached, tagged and shared like palette tiles, refuse
// the same bad paths, and their TileJSON says how to decode them.
TEST(ExploreServer, ElevationTilesAreServedLikePaletteTiles) {
  ExploreProcess server;
  ASSERT_TRUE(server.started()) << server.log();
  const std::string path = "/dem/lin/3/-2/1.png";
  const HttpResponse first = httpGet(server.port(), path);
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.header("etag");
  EXPECT_TRUE(std::regex_match(etag, std::regex("\"[0-9a-f]{16}\""))) << etag;
  EXPECT_EQ(first.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(first.header("access-control-allow-origin"), "*");
  const HttpResponse again = httpGet(server.port(), path, "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(again.status, 304);
  // Not the palette tile of the same window, and not the other spiral's.
  EXPECT_NE(httpGet(server.port(), "/tiles/0/lin/3/-2/1.png").header("etag"), etag);
  EXPECT_NE(httpGet(server.port(), "/dem/log/3/-2/1.png").header("etag"), etag);

  for (const auto& [bad, status] : {std::pair<std::string, int>{"/dem/lin/25/0/0.png", 400},
                                    {"/dem/spin/0/0/0.png", 400},
                                    {"/dem/lin/0/16777216/0.png", 400},
                                    {"/dem/1/lin/0/0/0.png", 404},
                                    {"/dem/lin/0/0/0.webp", 404}}) {
    EXPECT_EQ(httpGet(server.port(), bad).status, status) << bad;
  }

  const HttpResponse json = httpGet(server.port(), "/dem/log.json");
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json.header("content-type"), "application/json");
  EXPECT_NE(json.body.find("\"encoding\":\"terrarium\""), std::string::npos) << json.body;
  EXPECT_NE(json.body.find("/dem/log/{z}/{x}/{y}.png\""), std::string::npos) << json.body;
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// /heights.png and /heights.tif are terragram-export heightmap's files of
// the window, byte for byte, with the map's query rules.
TEST(ExploreServer, HeightmapDownloadsEqualTheExport) {
  ExploreProcess server({"--max-size", "512"});
  ASSERT_TRUE(server.started()) << server.log();
  struct Case {
    const char* route;
    const char* format;
    const char* type;
    std::string query;
    std::vector<std::string> window;  // xmin ymin width size, then options
  };
  for (const Case& c :
       {Case{"/heights.png", "png16", "image/png", "xmin=-2000&ymin=-1000&width=4000&size=300",
             {"-2000", "-1000", "4000", "300"}},
        Case{"/heights.tif", "tiff", "image/tiff", "spiral=lin&xmin=0.5&ymin=-7.25&width=33.3&size=129",
             {"0.5", "-7.25", "33.3", "129", "--spiral", "lin"}},
        Case{"/heights.tif", "tiff", "image/tiff", "xmin=-100&ymin=-100&width=200&size=512",
             {"-100", "-100", "200", "512"}}}) {
    const std::string path = std::string(c.route) + "?" + c.query;
    const HttpResponse r = httpGet(server.port(), path);
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), c.type) << path;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_NE(r.header("content-disposition").find("attachment; filename=\"terragram-heights."),
              std::string::npos);
    std::vector<std::string> args = {"heightmap", "-"};
    args.insert(args.end(), c.window.begin(), c.window.end());
    args.insert(args.end(), {"--format", c.format});
    const e2e::RunResult exported = e2e::runProgram(TERRAGRAM_EXPORT_BINARY, args);
    ASSERT_EQ(exported.exitStatus, 0) << exported.err;
    EXPECT_TRUE(r.body == exported.out) << path << ": " << r.body.size() << " vs "
                                        << exported.out.size() << " bytes";
  }
  for (const std::string bad : {"/heights.png?xmin=0&ymin=0&width=10&size=513",
                                "/heights.tif?xmin=0&ymin=0&width=nan&size=8",
                                "/heights.png?xmin=0&ymin=0&width=10",
                                "/heights.tif?xmin=0&ymin=0&width=10&size=8&spiral=spin"}) {
    EXPECT_EQ(httpGet(server.port(), bad).status, 400) << bad;
  }
  EXPECT_EQ(httpGet(server.port(), "/heights.jpg?xmin=0&ymin=0&width=10&size=8").status, 404);
}

// Four neighbouring tiles are the four quarters of the 512 map of their
// union: no seam, no overlap.
TEST(ExploreServer, TwoByTwoTilesJoinIntoTheMapOfTheirUnion) {
  ExploreProcess server;
  ASSERT_TRUE(server.started()) << server.log();
  const int z = 8, x0 = -1, y0 = 2;
  const float w = 256;
  const DecodedPng whole = referenceMap(1, false, y0 * w, x0 * w, 2 * w, 512);
  ASSERT_EQ(whole.width, 512u);
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      const std::string path = "/tiles/1/log/" + std::to_string(z) + "/" + std::to_string(x0 + dx) +
                               "/" + std::to_string(y0 + dy) + ".png";
      const DecodedPng tile = fetchPng(server.port(), path);
      ASSERT_EQ(tile.width, 256u) << path;
      EXPECT_EQ(tile.palette, whole.palette);
      std::size_t differing = 0;
      for (std::size_t r = 0; r < 256; ++r) {
        for (std::size_t col = 0; col < 256; ++col) {
          differing += tile.at(r, col) != whole.at(dy * 256 + r, dx * 256 + col);
        }
      }
      EXPECT_EQ(differing, 0u) << path;
    }
  }
}

// /map.png is the map command's output; HEAD gets the headers alone.
TEST(ExploreServer, WholeMapEqualsTheMapCommand) {
  ExploreProcess server;
  ASSERT_TRUE(server.started()) << server.log();
  struct Case {
    int palette;
    bool linear;
    std::string xmin, ymin, width;
    int size;
  };
  for (const Case& c : {Case{3, true, "-2000", "-2000", "4000", 300},
                        Case{12, false, "0.1", "-7.25", "33.3", 129},
                        Case{1, false, "-100", "-10", "25", 64}}) {
    const std::string path = "/map.png?palette=" + std::to_string(c.palette) +
                             "&spiral=" + (c.linear ? "lin" : "log") + "&xmin=" + c.xmin +
                             "&ymin=" + c.ymin + "&width=" + c.width +
                             "&size=" + std::to_string(c.size);
    const HttpResponse r = httpGet(server.port(), path);
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(r.header("cache-control"), "public, max-age=31536000, immutable");
    expectSameImage(e2e::decodePng(r.body),
                    referenceMap(c.palette, c.linear, std::stof(c.xmin), std::stof(c.ymin),
                                 std::stof(c.width), c.size),
                    path);
  }
  const HttpResponse head =
      httpGet(server.port(), "/map.png?xmin=0&ymin=0&width=10&size=8192", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "image/png");
}

struct BadRequest {
  std::string request;  // the request line
  int status;
};

// Every kind of bad request gets its status, a one-line text body and
// no-store; the server keeps serving.
TEST(ExploreServer, BadRequestsAreAnsweredAndTheServerStaysUp) {
  ExploreProcess server({"--max-size", "4096"});
  ASSERT_TRUE(server.started()) << server.log();
  const std::vector<BadRequest> cases = {
      {"GET /tiles/16/log/0/0/0.png", 400},
      {"GET /tiles/-1/log/0/0/0.png", 400},
      {"GET /tiles/1/log/25/0/0.png", 400},
      {"GET /tiles/1/log/-1/0/0.png", 400},
      {"GET /tiles/1/log/0/16777216/0.png", 400},
      {"GET /tiles/1/log/0/0/-16777216.png", 400},
      {"GET /tiles/1/log/0/nan/0.png", 400},
      {"GET /tiles/1/log/0/0/1e999.png", 400},
      {"GET /tiles/1/log//0/0.png", 400},
      {"GET /tiles/1/log/0/0/.png", 400},
      {"GET /tiles/1/log/0/+1/0.png", 400},
      {"GET /tiles/1/log/0/01/0.png", 400},
      {"GET /tiles/1/spin/0/0/0.png", 400},
      {"GET /tiles/x/log.json", 400},
      {"GET /map.png?xmin=nan&ymin=0&width=1&size=8", 400},
      {"GET /map.png?xmin=1e999&ymin=0&width=1&size=8", 400},
      {"GET /map.png?xmin=&ymin=0&width=1&size=8", 400},
      {"GET /map.png?xmin=0&ymin=0&width=0&size=8", 400},
      {"GET /map.png?xmin=0&ymin=0&width=1&size=8&xmin=1", 400},
      {"GET /map.png?size=8&xmin=0&ymin=0&width=1&size=8", 400},
      {"GET /map.png?xmin=0&ymin=0&width=1&size=0", 400},
      {"GET /map.png?xmin=0&ymin=0&width=1&size=4097", 400},
      {"GET /map.png?xmin=0&ymin=0&width=1", 400},
      {"GET /map.png?xmin=3e38&ymin=0&width=3e38&size=8", 400},
      {"GET /map.png?palette=16&xmin=0&ymin=0&width=1&size=8", 400},
      {"GET /tiles/../health", 404},
      {"GET /tiles/1/log/0/0%2F0.png", 404},
      {"GET /tiles%2F1/log/0/0/0.png", 404},
      {"GET /%2e%2e/health", 404},
      {"GET /tiles/1/log/0/0/0%00.png", 404},
      // A NUL byte cannot be in a request target at all: the request is malformed.
      {std::string("GET /health\0junk", 16), 400},
      {std::string("GET /tiles/1/log/0/0/0\0.png", 27), 400},
      {"GET /tiles/1/log/0/0.png", 404},
      {"GET /tiles/1/log/0/0/0.jpg", 404},
      {"GET /tiles/1/log/0/0/0@3x.png", 404},
      {"GET /tiles/1/log/0/0/0@2x.webp", 404},
      {"GET /nothing.html", 404},
      {"GET /leaflet/../index.html", 404},
      {"GET http://127.0.0.1/health", 404},
      {"POST /health", 405},
      {"DELETE /tiles/1/log/0/0/0.png", 405},
      {"OPTIONS /", 405},
  };
  for (const BadRequest& c : cases) {
    const HttpResponse r = rawRequest(
        server.port(), c.request + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string shown = std::regex_replace(c.request, std::regex(std::string(1, '\0')), "<NUL>");
    ASSERT_TRUE(r.ok) << shown;
    EXPECT_EQ(r.status, c.status) << shown << ": " << r.body;
    EXPECT_EQ(r.header("cache-control"), "no-store") << shown;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << shown;
    EXPECT_FALSE(r.body.empty()) << shown;
    EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << shown << ": not one line: " << r.body;
    if (c.status == 405) {
      EXPECT_EQ(r.header("allow"), "GET, HEAD") << shown;
    }
  }
  EXPECT_EQ(httpGet(server.port(), "/health").status, 200);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ExploreServer, TilesAreImmutableWithAStrongEtag) {
  ExploreProcess server;
  ASSERT_TRUE(server.started()) << server.log();
  const std::string path = "/tiles/4/log/3/-2/1.png";
  const HttpResponse first = httpGet(server.port(), path);
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.header("etag");
  EXPECT_TRUE(std::regex_match(etag, std::regex("\"[0-9a-f]{16}\""))) << etag;
  EXPECT_EQ(first.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(first.header("access-control-allow-origin"), "*");
  EXPECT_EQ(first.header("content-length"), std::to_string(first.body.size()));

  const HttpResponse again = httpGet(server.port(), path);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.header("etag"), etag);

  struct Conditional {
    std::string ifNoneMatch;
    int status;
  };
  for (const Conditional& c : {Conditional{etag, 304}, Conditional{"W/" + etag, 304},
                               Conditional{"\"other\", " + etag, 304}, Conditional{"*", 304},
                               Conditional{"\"0000000000000000\"", 200}}) {
    const HttpResponse r = httpGet(server.port(), path, "If-None-Match: " + c.ifNoneMatch + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.ifNoneMatch;
    EXPECT_EQ(r.header("etag"), etag) << c.ifNoneMatch;
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty());
    }
  }
  const HttpResponse head = httpGet(server.port(), path, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(first.body.size()));
  EXPECT_EQ(head.header("etag"), etag);
}

// One connection carries many requests, a tile render among them.
TEST(ExploreServer, KeepsAConnectionOpenAcrossRequests) {
  ExploreProcess server;
  ASSERT_TRUE(server.started()) << server.log();
  const std::string wire = [&server] {
    const int fd = connectLoopback(server.port());
    const std::string requests =
        "GET /health HTTP/1.1\r\nHost: h\r\n\r\n"
        "GET /tiles/6/lin/9/-4/4.png HTTP/1.1\r\nHost: h\r\n\r\n"
        "GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n"
        "GET /tiles/6/lin/9/-4/4.png HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) all.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return all;
  }();
  std::vector<std::string> statuses;
  for (std::size_t at = wire.find("HTTP/1.1 "); at != std::string::npos; at = wire.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(wire.substr(at + 9, 3));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "200", "404", "200"}));
}

// The page, its files and Leaflet come from inside the binary.
TEST(ExploreServer, ServesTheViewerAndItsFiles) {
  ExploreProcess server({"--max-size", "1234"});
  ASSERT_TRUE(server.started()) << server.log();
  struct Asset {
    std::string path, type, contains;
  };
  for (const Asset& a : {Asset{"/", "text/html; charset=utf-8", "<html"},
                         Asset{"/index.html", "text/html; charset=utf-8", "<html"},
                         Asset{"/leaflet/leaflet.js", "text/javascript; charset=utf-8", "Leaflet"},
                         Asset{"/leaflet/leaflet.css", "text/css; charset=utf-8", ".leaflet-"},
                         Asset{"/leaflet/images/layers.png", "image/png", "PNG"},
                         Asset{"/maplibre/maplibre-gl.js", "text/javascript; charset=utf-8", "MapLibre"},
                         Asset{"/maplibre/maplibre-gl-worker.js", "text/javascript; charset=utf-8", "import"},
                         Asset{"/maplibre/maplibre-gl.css", "text/css; charset=utf-8", ".maplibregl-"}}) {
    const HttpResponse r = httpGet(server.port(), a.path);
    EXPECT_EQ(r.status, 200) << a.path;
    EXPECT_EQ(r.header("content-type"), a.type) << a.path;
    EXPECT_NE(r.body.find(a.contains), std::string::npos) << a.path;
    EXPECT_EQ(r.header("cache-control"), "no-cache") << a.path;
    const HttpResponse again = httpGet(server.port(), a.path, "If-None-Match: " + r.header("etag") + "\r\n");
    EXPECT_EQ(again.status, 304) << a.path;
  }
  const HttpResponse config = httpGet(server.port(), "/config.json");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.header("content-type"), "application/json");
  // The sibling programs' paths appear when the binary sits in a build tree.
  EXPECT_TRUE(std::regex_match(
      config.body, std::regex(R"(\{"maxSize":1234,"version":"[^"]+","elevation":(true|false),)"
                              R"("heights":(true|false)(,"terragram":"/[^"]*/terragram")?)"
                              R"((,"terragramExport":"/[^"]*/terragram-export")?\})")))
      << config.body;
  EXPECT_EQ(httpGet(server.port(), "/health").status, 200);
}

// With --engine the JavaScript package's files are served under /engine/,
// typed for the browser, and the page's settings name it; a folder that
// is not this version's package stops the start.
TEST(ExploreServer, ServesTheEnginePackageItIsGiven) {
  char dir[] = "/tmp/terragram-engine-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string package = dir;
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(package + "/" + name, std::ios::binary) << text;
  };
  for (const char* name : {"index.js", "engine.js", "engine-loader.js", "worker.js", "pool.js", "arguments.js"}) {
    write(name, std::string("// ") + name + "\n");
  }
  write("engine.wasm", std::string("\0asm\1\0\0\0", 8));
  write("package.json", std::string("{\"version\": \"") + TERRAGRAM_VERSION + "\"}");
  {
    ExploreProcess server({"--engine", package, "--render", "browser"});
    ASSERT_TRUE(server.started()) << server.log();
    struct Served {
      std::string path, type, body;
    };
    for (const Served& f : {Served{"/engine/engine.wasm", "application/wasm", std::string("\0asm\1\0\0\0", 8)},
                            Served{"/engine/index.js", "text/javascript; charset=utf-8", "// index.js\n"},
                            Served{"/engine-tiles.js", "text/javascript; charset=utf-8", ""}}) {
      const HttpResponse r = httpGet(server.port(), f.path);
      EXPECT_EQ(r.status, 200) << f.path;
      EXPECT_EQ(r.header("content-type"), f.type) << f.path;
      if (!f.body.empty()) {
        EXPECT_EQ(r.body, f.body) << f.path;
      }
    }
    EXPECT_EQ(httpGet(server.port(), "/engine/missing.js").status, 404);
    EXPECT_EQ(httpGet(server.port(), "/engine/").status, 404);
    const HttpResponse config = httpGet(server.port(), "/config.json");
    EXPECT_NE(config.body.find(R"("engine":"engine/index.js","render":"browser")"), std::string::npos)
        << config.body;
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
  write("package.json", R"({"version": "0.0.1"})");
  ExploreProcess old({"--engine", package});
  EXPECT_FALSE(old.started());
  EXPECT_NE(old.log().find("holds the JavaScript package of terragram 0.0.1"), std::string::npos) << old.log();
  std::filesystem::remove_all(package);
}

// TileJSON names the host the client used, but only a well-formed one.
TEST(ExploreServer, TileJsonUsesAValidatedHost) {
  ExploreProcess server;
  ASSERT_TRUE(server.started()) << server.log();
  const int port = server.port();
  struct Case {
    std::string hostLine;  // empty: an HTTP/1.0 request without Host
    int status;
    std::string tiles;
  };
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  for (const Case& c :
       {Case{"Host: maps.example.org", 200, "http://maps.example.org/tiles/11/lin/{z}/{x}/{y}.png"},
        Case{"Host: [::1]:8080", 200, "http://[::1]:8080/tiles/11/lin/{z}/{x}/{y}.png"},
        Case{"", 200, own + "/tiles/11/lin/{z}/{x}/{y}.png"},
        Case{"Host: evil.example/<script>", 400, ""}, Case{"Host: a\"b", 400, ""},
        Case{"Host: example.org:99999", 400, ""}, Case{"Host: exa mple.org", 400, ""}}) {
    const std::string request =
        c.hostLine.empty()
            ? "GET /tiles/11/lin.json HTTP/1.0\r\n\r\n"
            : "GET /tiles/11/lin.json HTTP/1.1\r\n" + c.hostLine + "\r\nConnection: close\r\n\r\n";
    const HttpResponse r = rawRequest(port, request);
    EXPECT_EQ(r.status, c.status) << c.hostLine << ": " << r.body;
    if (c.status != 200) continue;
    EXPECT_NE(r.body.find("\"tilejson\":\"3.0.0\""), std::string::npos);
    EXPECT_NE(r.body.find("\"tiles\":[\"" + c.tiles + "\"]"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"minzoom\":0,\"maxzoom\":24"), std::string::npos);
    EXPECT_NE(r.body.find("\"scheme\":\"xyz\""), std::string::npos);
    EXPECT_EQ(r.body.find("bounds"), std::string::npos);
  }
}

// X-Forwarded-Host and X-Forwarded-Proto count only from a proxy named by
// --trust-proxy, and then only their last entry (what came before it is
// what the client sent the proxy); --public-url overrides every header.
TEST(ExploreServer, ForwardedHeadersAreTrustedOnlyWhenConfigured) {
  enum Setup { Plain, Trusting, Public };
  const std::vector<std::vector<std::string>> setups = {
      {}, {"--trust-proxy", "127.0.0.5,::1"}, {"--trust-proxy", "127.0.0.5", "--public-url", "HTTPS://maps.example.org/terrain/"}};
  const std::string forged =
      "Host: tiles.example.org\r\nX-Forwarded-Host: evil.example\r\nX-Forwarded-Proto: https";
  struct Case {
    Setup setup;
    const char* source;  // the peer
    std::string headers;
    int status;
    std::string base;  // of the tile URL
  };
  const std::vector<Case> cases = {
      // Nobody trusted: the forwarded headers change nothing, valid or not.
      {Plain, "127.0.0.5", forged, 200, "http://tiles.example.org"},
      {Plain, "127.0.0.1", "Host: tiles.example.org\r\nX-Forwarded-Host: evil/<x>", 200,
       "http://tiles.example.org"},
      {Plain, "127.0.0.1", "Host: tiles.example.org\r\nX-Forwarded-Proto: javascript", 200,
       "http://tiles.example.org"},
      // A peer that is not the trusted proxy is a client like any other.
      {Trusting, "127.0.0.6", forged, 200, "http://tiles.example.org"},
      // The trusted proxy: the right-most entry, the one it wrote.
      {Trusting, "127.0.0.5",
       "Host: 127.0.0.1\r\nX-Forwarded-Host: evil.example, tiles.example.org\r\n"
       "X-Forwarded-Proto: http, https",
       200, "https://tiles.example.org"},
      {Trusting, "127.0.0.5",
       "Host: 127.0.0.1\r\nX-Forwarded-Host: evil.example\r\nX-Forwarded-Host: tiles.example.org:8443",
       200, "http://tiles.example.org:8443"},
      {Trusting, "127.0.0.5", "Host: 127.0.0.1\r\nX-Forwarded-Host: evil/<x>, tiles.example.org", 200,
       "http://tiles.example.org"},
      {Trusting, "127.0.0.5", "Host: tiles.example.org\r\nX-Forwarded-Proto: HTTPS", 200,
       "https://tiles.example.org"},
      {Trusting, "127.0.0.5", "Host: 127.0.0.1\r\nX-Forwarded-Host: tiles.example.org, evil/<x>", 400, ""},
      {Trusting, "127.0.0.5", "Host: 127.0.0.1\r\nX-Forwarded-Proto: https, javascript", 400, ""},
      // A fixed public URL wins over the Host and over a trusted proxy.
      {Public, "127.0.0.1", forged, 200, "https://maps.example.org/terrain"},
      {Public, "127.0.0.5", forged, 200, "https://maps.example.org/terrain"},
      {Public, "127.0.0.1", "Host: evil/<x>", 200, "https://maps.example.org/terrain"},
  };
  for (int setup : {Plain, Trusting, Public}) {
    ExploreProcess server(setups[static_cast<std::size_t>(setup)]);
    ASSERT_TRUE(server.started()) << server.log();
    for (const Case& c : cases) {
      if (c.setup != setup) continue;
      const std::string what = std::to_string(setup) + " from " + c.source + ": " + c.headers;
      const HttpResponse r = rawRequest(
          server.port(), "GET /dem/lin.json HTTP/1.1\r\n" + c.headers + "\r\nConnection: close\r\n\r\n",
          60, c.source);
      EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
      if (c.status != 200) continue;
      EXPECT_NE(r.body.find("\"tiles\":[\"" + c.base + "/dem/lin/{z}/{x}/{y}.png\"]"), std::string::npos)
          << what << ": " << r.body;
      // What the answer depends on, for caches.
      EXPECT_EQ(r.header("vary"), setup == Plain      ? "Host"
                                  : setup == Trusting ? "Host, X-Forwarded-Host, X-Forwarded-Proto"
                                                      : "")
          << what;
    }
  }
}

// Opens `count` connections that say nothing, spread over several loopback
// source addresses (as many clients would be).
std::vector<int> idleConnections(int port, int count, int firstAddress, int perAddress) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const std::string source = "127.0.0." + std::to_string(firstAddress + i / perAddress);
    const int fd = connectLoopback(port, source.c_str());
    if (fd >= 0) fds.push_back(fd);
  }
  return fds;
}

bool stillOpen(int fd) {
  char c;
  const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST(ExploreServer, FiveHundredIdleConnectionsDoNotStopANewRequest) {
  ExploreProcess server({"--threads", "1"});
  ASSERT_TRUE(server.started()) << server.log();
  std::vector<int> idle = idleConnections(server.port(), 500, 2, 100);
  ASSERT_EQ(idle.size(), 500u);
  EXPECT_EQ(httpGet(server.port(), "/health").status, 200);
  EXPECT_EQ(httpGet(server.port(), "/tiles/2/log/10/3/-3.png").status, 200);
  int open = 0;
  for (int fd : idle) open += stillOpen(fd);
  EXPECT_EQ(open, 500);  // the server holds them all, without a thread each
  for (int fd : idle) close(fd);
}

// One address cannot take every connection: beyond its share its new
// connections are closed, while another address is still served.
TEST(ExploreServer, OneAddressCannotTakeEveryConnection) {
  ExploreProcess server;
  ASSERT_TRUE(server.started()) << server.log();
  std::vector<int> hog = idleConnections(server.port(), 160, 9, 160);
  ASSERT_EQ(hog.size(), 160u);
  EXPECT_EQ(httpGet(server.port(), "/health").status, 200);
  int closedByServer = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (closedByServer == 0 && std::chrono::steady_clock::now() < deadline) {
    closedByServer = 0;
    for (int fd : hog) closedByServer += !stillOpen(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(closedByServer, 160 - 128);
  for (int fd : hog) close(fd);
}

// Sends one request on each of `fds` without waiting for answers.
void sendAll(const std::vector<int>& fds, const std::function<std::string(std::size_t)>& request) {
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const std::string r = request(i);
    ASSERT_EQ(send(fds[i], r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
  }
}

// A full render queue answers 503 with Retry-After at once; clients that
// hang up take their queued renders with them.
TEST(ExploreServer, FullQueueAnswers503AndHangUpsDropQueuedRenders) {
  ExploreProcess server({"--threads", "1", "--cache-mb", "0"});
  ASSERT_TRUE(server.started()) << server.log();
  const int clients = 600;  // the queue holds 512 waiting renders
  std::vector<int> fds = idleConnections(server.port(), clients, 2, 100);
  ASSERT_EQ(fds.size(), static_cast<std::size_t>(clients));
  sendAll(fds, [](std::size_t i) {
    return "GET /tiles/5/log/16/" + std::to_string(i) + "/7@2x.png HTTP/1.1\r\nHost: h\r\n\r\n";
  });
  // 513 renders fit (one running, 512 waiting), one or two more if the
  // thread finishes some while the requests arrive: the rest are refused.
  int refused = 0;
  std::vector<bool> answered(fds.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (refused < clients - 520 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (answered[i]) continue;
      char buffer[4096];
      const ssize_t n = recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) continue;
      answered[i] = true;
      const HttpResponse r = parseResponse(std::string(buffer, static_cast<std::size_t>(n)));
      if (r.status == 503) {
        ++refused;
        EXPECT_EQ(r.header("retry-after"), "1");
        EXPECT_EQ(r.header("cache-control"), "no-store");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(refused, clients - 520);
  // Hang up abortively (a reset): a client that only half-closes still gets
  // its tile, so a plain close cannot tell the server that nobody waits.
  for (int fd : fds) {
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
  }
  // Still serving; then the count of renders dropped unstarted.
  EXPECT_EQ(httpGet(server.port(), "/health").status, 200);
  EXPECT_EQ(server.stop(SIGTERM), 0);
  std::smatch m;
  const std::string log = server.log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(rendered (\d+), joined \d+, dropped (\d+), refused (\d+))")))
      << log;
  EXPECT_GT(std::stoi(m[2]), 0) << log;
  EXPECT_LT(std::stoi(m[1]), 512) << log;
  EXPECT_GE(std::stoi(m[3]), refused) << log;
}

TEST(ExploreServer, StopsCleanlyOnSigtermAndSigint) {
  for (int signal : {SIGTERM, SIGINT}) {
    ExploreProcess server;
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_TRUE(std::regex_match(server.urlLine(), std::regex(R"(http://127\.0\.0\.1:\d+/\n)")))
        << server.urlLine();
    EXPECT_EQ(httpGet(server.port(), "/health").status, 200);
    EXPECT_EQ(server.stop(signal), 0) << server.log();
    EXPECT_LT(connectLoopback(server.port()), 0) << "still accepting after the signal";
  }
}

// A response in flight when the signal arrives is finished before exit.
TEST(ExploreServer, FinishesAMapInFlightBeforeExiting) {
  ExploreProcess server({"--threads", "1"});
  ASSERT_TRUE(server.started()) << server.log();
  const int fd = connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  const std::string request =
      "GET /map.png?xmin=-500&ymin=-500&width=1000&size=512 HTTP/1.1\r\nHost: h\r\n"
      "Connection: close\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char first[16];
  ASSERT_GT(recv(fd, first, sizeof first, 0), 0);  // the render has started
  std::thread stopper([&server] { server.stop(SIGTERM); });
  std::string wire(first, sizeof first);
  char buffer[65536];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) wire.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  stopper.join();
  const HttpResponse r = parseResponse(wire);
  ASSERT_EQ(r.status, 200);
  expectSameImage(e2e::decodePng(r.body), referenceMap(1, false, -500, -500, 1000, 512), "map");
}

e2e::RunOptions quickRun() {
  e2e::RunOptions options;
  options.timeoutSeconds = 30;
  return options;
}

const std::string kBigMap = "/map.png?xmin=-2000&ymin=-2000&width=4000&size=8192";

// Asks for `path` from `source` and waits for the status line; the socket,
// or -1. `status` gets the status.
int startDownload(int port, const char* source, const std::string& path, int& status,
                  const std::string& extraHeaders = {}, int receiveBuffer = 0) {
  status = 0;
  const int s = connectLoopback(port, source, receiveBuffer);
  if (s < 0) return -1;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + extraHeaders + "\r\n";
  if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(s);
    return -1;
  }
  char first[12];
  if (recv(s, first, sizeof first, MSG_WAITALL) != sizeof first) {
    close(s);
    return -1;
  }
  status = std::atoi(std::string(first + 9, 3).c_str());
  return s;
}

// Two whole-map renders run at once; a third waits its turn with 503.
// A client that hangs up mid-map frees its render at once.
TEST(ExploreServer, AbandonedMapRendersFreeTheirSlots) {
  ExploreProcess server({"--threads", "1"});
  ASSERT_TRUE(server.started()) << server.log();
  std::vector<int> fds;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {  // one slot is each address's share
    int status = 0;
    const int fd = startDownload(server.port(), source, kBigMap, status);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(status, 200) << source;  // rendering
    fds.push_back(fd);
  }
  const std::string small = "/map.png?xmin=0&ymin=0&width=10&size=16";
  const HttpResponse busy = httpGet(server.port(), small);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("retry-after"), "1");
  for (int fd : fds) close(fd);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = httpGet(server.port(), small).status;
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Reads `fd` until the server closes it or `seconds` pass, taking at most
// `bytesPerTick` every `tick` (0: as fast as it comes). True if the server
// closed it; `wire` gets what arrived.
bool readUntilClosed(int fd, std::string& wire, double seconds, std::size_t bytesPerTick = 0,
                     std::chrono::milliseconds tick = std::chrono::milliseconds(0)) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<char> buffer(bytesPerTick > 0 ? bytesPerTick : 65536);
  timeval wait{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    if (n > 0) wire.append(buffer.data(), static_cast<std::size_t>(n));
    if (tick.count() > 0) std::this_thread::sleep_for(tick);
  }
  return false;
}

// The whole-map and heightmap render slots are shared between client
// addresses: one address holds at most half of them, so two slow readers
// from one address (on four slots) or one (on the default two) leave room
// for everyone else.
TEST(ExploreServer, MapRenderSlotsAreSharedBetweenAddresses) {
  for (const int slots : {2, 4}) {
    ExploreProcess server({"--threads", "1", "--map-renders", std::to_string(slots), "--min-rate", "0"});
    ASSERT_TRUE(server.started()) << server.log();
    std::vector<int> held;
    for (int i = 0; i < slots / 2; ++i) {
      int status = 0;
      const int fd = startDownload(server.port(), "127.0.0.2", kBigMap, status);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(status, 200) << slots << " slots, download " << i;
      held.push_back(fd);
    }
    // The address has its share: more from it wait, whatever the route.
    for (const std::string more : {"/map.png?xmin=0&ymin=0&width=10&size=16",
                                   "/heights.png?xmin=0&ymin=0&width=10&size=16"}) {
      const HttpResponse r = httpGet(server.port(), more, {}, "GET", "127.0.0.2");
      EXPECT_EQ(r.status, 503) << slots << " slots: " << more;
      EXPECT_EQ(r.header("retry-after"), "1");
    }
    // Another address is served while the first still holds its slots.
    const HttpResponse other =
        httpGet(server.port(), "/map.png?palette=2&xmin=100&ymin=10&width=-25&size=64", {}, "GET", "127.0.0.3");
    ASSERT_EQ(other.status, 200) << slots << " slots: " << other.body;
    expectSameImage(e2e::decodePng(other.body), referenceMap(2, false, 100, 10, -25, 64),
                    "the other address's map");
    // The first address's downloads still hold their slots.
    EXPECT_EQ(httpGet(server.port(), "/map.png?xmin=0&ymin=0&width=10&size=16", {}, "GET", "127.0.0.2").status,
              503);
    for (int fd : held) close(fd);
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
  }
}

// Behind a trusted proxy every request comes from the proxy's address: the
// shares go to the clients it names (the last X-Forwarded-For entry, the
// one it added), and the access log names them too. From any other peer
// the header means nothing.
TEST(ExploreServer, BehindATrustedProxyTheSharesAreTheForwardedClients) {
  char dir[] = "/tmp/terragram-proxy-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string logPath = std::string(dir) + "/access.log";
  {
    ExploreProcess server({"--threads", "1", "--min-rate", "0", "--trust-proxy", "127.0.0.5", "--access-log", logPath});
    ASSERT_TRUE(server.started()) << server.log();
    int status = 0;
    const int held = startDownload(server.port(), "127.0.0.5", kBigMap, status,
                                   "X-Forwarded-For: 10.0.0.9, 10.0.0.1\r\n");
    ASSERT_GE(held, 0);
    EXPECT_EQ(status, 200);
    const std::string small = "/map.png?xmin=0&ymin=0&width=10&size=16";
    struct Case {
      const char* peer;
      std::string forwardedFor;
      int status;
    };
    for (const Case& c : {Case{"127.0.0.5", "10.0.0.1", 503},            // the same client: its share is taken
                          Case{"127.0.0.5", "10.0.0.1, 10.0.0.2", 200},  // another client
                          Case{"127.0.0.5", "not-an-address", 200},      // unnamed: the proxy itself
                          Case{"127.0.0.6", "10.0.0.2", 200}}) {         // not the proxy: its own address
      EXPECT_EQ(httpGet(server.port(), small, "X-Forwarded-For: " + c.forwardedFor + "\r\n", "GET", c.peer).status,
                c.status)
          << c.peer << " for " << c.forwardedFor;
    }
    close(held);
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
  std::ifstream in(logPath);
  std::vector<std::string> clients;
  for (std::string line; std::getline(in, line);) clients.push_back(line.substr(0, line.find(' ')));
  std::remove(logPath.c_str());
  rmdir(dir);
  EXPECT_EQ(clients, (std::vector<std::string>{"10.0.0.1", "10.0.0.1", "10.0.0.2", "127.0.0.5", "127.0.0.6"}));
}

// A download read below --min-rate is cut off once its grace is spent, and
// its render slot serves the next client; a client that keeps up gets the
// whole map.
TEST(ExploreServer, ASlowReaderIsCutOffAndItsSlotFreed) {
  ExploreProcess server({"--threads", "1", "--map-renders", "2", "--min-rate", "64"});
  ASSERT_TRUE(server.started()) << server.log();
  const int port = server.port();
  // Two addresses take both slots and read 1 KB every 0.2 s: 5 KB/s. Their
  // small windows keep the kernel from buffering megabytes for them, so
  // the server soon waits on them, however slowly the map renders.
  std::vector<int> slow;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    int status = 0;
    const int fd = startDownload(port, source, kBigMap, status, {}, 16384);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(status, 200);
    slow.push_back(fd);
  }
  const std::string small = "/map.png?xmin=0&ymin=0&width=10&size=16";
  EXPECT_EQ(httpGet(port, small, {}, "GET", "127.0.0.4").status, 503);
  std::vector<std::string> wires(slow.size());
  std::vector<int> cut(slow.size());  // not vector<bool>: written from two threads
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < slow.size(); ++i) {
    readers.emplace_back([&, i] {
      // Generous: under a sanitizer on a busy machine the first bands take long.
      cut[i] = readUntilClosed(slow[i], wires[i], 300, 1024, std::chrono::milliseconds(200));
    });
  }
  for (std::thread& t : readers) t.join();
  for (std::size_t i = 0; i < slow.size(); ++i) {
    EXPECT_TRUE(cut[i]) << "slow reader " << i << " was not cut off";
    // Cut short: the chunked body never got its last chunk.
    EXPECT_FALSE(wires[i].ends_with("\r\n0\r\n\r\n")) << "slow reader " << i << " got the whole map";
    close(slow[i]);
  }
  // The slots are free again (a cancelled render stops at its next band).
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    status = httpGet(port, small, {}, "GET", "127.0.0.4").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
  // A client that reads as fast as the map comes is never cut.
  const HttpResponse whole = httpGet(port, "/map.png?xmin=-500&ymin=-500&width=1000&size=1024", {}, "GET", "127.0.0.5");
  ASSERT_EQ(whole.status, 200);
  expectSameImage(e2e::decodePng(whole.body), referenceMap(1, false, -500, -500, 1000, 1024), "fast reader");
  EXPECT_EQ(server.stop(SIGTERM), 0);
  EXPECT_NE(server.log().find("KB/s was cut off for 127.0.0."), std::string::npos) << server.log();
}

// At the connection limit, addresses that each hold many idle connections
// (some halfway through a request, as a slow client sends it) give up
// their oldest to a new address, which gets /health and tiles every time;
// an address holding as many as the others gets nothing by reconnecting.
TEST(ExploreServer, ManyAddressesHoldingIdleConnectionsLeaveRoomForANewOne) {
  ExploreProcess server({"--threads", "1", "--max-connections", "64"});
  ASSERT_TRUE(server.started()) << server.log();
  const int port = server.port();
  constexpr int kAddresses = 8, kEach = 8;
  std::vector<int> idle;
  for (int i = 0; i < kAddresses * kEach; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i / kEach);
    const int fd = connectLoopback(port, source.c_str());
    ASSERT_GE(fd, 0);
    // An answered request proves the server holds the connection.
    const std::string request = "GET /health HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char answer[4096];
    ASSERT_GT(recv(fd, answer, sizeof answer, 0), 0);
    if (i % 2 == 1) send(fd, "GET /he", 7, MSG_NOSIGNAL);  // a request that trickles in
    idle.push_back(fd);
  }
  for (int round = 0; round < 10; ++round) {
    const std::string fresh = "127.0.0." + std::to_string(20 + round);
    EXPECT_EQ(httpGet(port, "/health", {}, "GET", fresh.c_str()).status, 200) << "round " << round;
    EXPECT_EQ(httpGet(port, "/tiles/2/log/10/3/" + std::to_string(round) + ".png", {}, "GET", fresh.c_str()).status,
              200)
        << "round " << round;
    // The crowd tries to win the room back.
    for (int a = 0; a < kAddresses; ++a) {
      const std::string source = "127.0.0." + std::to_string(2 + a);
      const int fd = connectLoopback(port, source.c_str());
      if (fd >= 0) idle.push_back(fd);
    }
  }
  // Only the oldest of an address's connections were closed for others.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int closed = 0;
  for (int i = 0; i < kAddresses * kEach; ++i) {
    if (stillOpen(idle[static_cast<std::size_t>(i)])) continue;
    ++closed;
    int older = 0;
    for (int j = i - i % kEach; j < i; ++j) older += stillOpen(idle[static_cast<std::size_t>(j)]);
    EXPECT_EQ(older, 0) << "connection " << i << " was closed before an older one of its address";
  }
  EXPECT_GE(closed, 1);
  for (int fd : idle) close(fd);
  EXPECT_EQ(httpGet(port, "/health").status, 200);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

struct OptionCase {
  std::vector<std::string> args;
  int status;
  std::string out, err;  // substrings expected
};

TEST(ExploreCommandLine, HelpVersionAndBadOptions) {
  for (const OptionCase& c : std::vector<OptionCase>{
           {{"--help"}, 0, "--cache-mb N", ""},
           {{"--version"}, 0, "terragram-explore " TERRAGRAM_VNUM "\n", ""},
           {{"--port", "65536"}, 2, "", "--port needs a whole number from 0 to 65535"},
           {{"--threads", "0"}, 2, "", "--threads needs"},
           {{"--max-size=70000"}, 2, "", "--max-size needs"},
           {{"--bind", "localhost"}, 2, "", "numeric IPv4 or IPv6 address"},
           {{"--cache-mb"}, 2, "", "needs a value"},
           {{"--frobnicate"}, 2, "", "unknown option '--frobnicate'"},
           {{"-p", "1"}, 2, "", "unknown option '-p'"},
           {{"--access-log", "/nonexistent/dir/a.log"}, 1, "", "cannot open the access log /nonexistent/dir/a.log"},
       }) {
    const e2e::RunResult run = e2e::runProgram(exploreBinary(), c.args, {}, quickRun());
    const std::string shown = c.args.front();
    EXPECT_EQ(run.exitStatus, c.status) << shown;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << shown << ": " << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << shown << ": " << run.err;
    if (c.status != 0) {
      EXPECT_TRUE(run.out.empty()) << shown;
    }
  }
}

// A negative width is the map command's half-turned map, on /map.png too.
TEST(ExploreServer, MapAcceptsTheMapCommandsNegativeWidths) {
  ExploreProcess server;
  ASSERT_TRUE(server.started()) << server.log();
  expectSameImage(fetchPng(server.port(), "/map.png?palette=2&xmin=100&ymin=10&width=-25&size=64"),
                  referenceMap(2, false, 100, 10, -25, 64), "width -25");
}

TEST(ExploreServer, AccessLogHasALinePerRequestAndTheStartLineItsGrammar) {
  char dir[] = "/tmp/terragram-access-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string logPath = std::string(dir) + "/access.log";
  {
    ExploreProcess server({"--threads", "1", "--access-log", logPath});
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_EQ(httpGet(server.port(), "/health").status, 200);
    EXPECT_EQ(httpGet(server.port(), "/tiles/1/log/0/0/0@3x.png").status, 404);
    EXPECT_EQ(httpGet(server.port(), "/health", {}, "DELETE").status, 405);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    EXPECT_NE(server.log().find(" with 1 rendering thread, "), std::string::npos) << server.log();
  }
  std::ifstream in(logPath);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::remove(logPath.c_str());
  rmdir(dir);
  ASSERT_EQ(lines.size(), 3u);
  const std::regex format(R"re(^127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\] "(.*)" (\d{3}) -$)re");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"GET /health HTTP/1.1", "200"},
      {"GET /tiles/1/log/0/0/0@3x.png HTTP/1.1", "404"},
      {"DELETE /health HTTP/1.1", "405"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, format)) << lines[i];
    EXPECT_EQ(m[1], expected[i].first);
    EXPECT_EQ(m[2], expected[i].second);
  }
}

TEST(ExploreCommandLine, APortInUseIsAnErrorNotAHang) {
  ExploreProcess first;
  ASSERT_TRUE(first.started()) << first.log();
  const e2e::RunResult run =
      e2e::runProgram(exploreBinary(), {"--port", std::to_string(first.port())}, {}, quickRun());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("cannot listen on 127.0.0.1 port " + std::to_string(first.port()) +
                         ": Address already in use"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace terragram::explore::test
