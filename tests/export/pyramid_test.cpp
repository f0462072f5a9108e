// terragram-export pyramid and merge, run as programs: the tiles read back
// through the web maps' own PMTiles reader and through SQLite equal the
// explorer's and the map command's; the bytes do not depend on threads or
// shards; merge refuses what does not join; signals and kills leave
// nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

#include "../e2e/png_reading.h"
#include "../e2e/run_binary.h"
#include "../e2e/scratch_dir.h"
#include "../explore/explore_process.h"
#include "../explore/http_client.h"
#include "explore/tile_render.h"
#include "formats/json.h"
#include "export/archive/tile_archive.h"

namespace terragram::exporter {
namespace {

using e2e::RunResult;
using e2e::ScratchDir;

RunResult exportRun(const std::vector<std::string>& args, const e2e::RunOptions& options = {}) {
  return e2e::runProgram(TERRAGRAM_EXPORT_BINARY, args, "", options);
}

// No cluster engine's variables leak in from the machine running the tests.
e2e::RunOptions cleanEnvironment() {
  // An entry with std::nullopt stands for a variable that is to be absent, which differs from one
  // set to an empty text. The tests that split a pyramid into shards name the shard on the command
  // line, so a task number inherited from a cluster job must not compete with it.
  e2e::RunOptions o;
  for (const char* name : {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_MIN",
                           "SLURM_ARRAY_TASK_STEP", "JOB_COMPLETION_INDEX"}) {
    o.env.emplace_back(name, std::nullopt);
  }
  return o;
}

std::string number(float v) {
  // to_chars without a precision writes the shortest text that reads back as the same float, so
  // the window reaches the map command unchanged through its command line. It adds no terminating
  // null, hence the string is built from the start and the returned end. 32 characters are ample
  // for a float.
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

// The map command's PNG of a window (the execute command reaches palettes 10-15).
e2e::DecodedPng referenceMap(int palette, bool linear, float xmin, float ymin, float width) {
  // The command word carries the layer: palettes 0 to 9 are digits, 10 to 15 the letters A to F,
  // and a trailing a selects the linear spiral. Palette 13 with a linear spiral gives mDa, and the
  // line then starts with x because its palette is 10 or more.
  std::string word = "m";
  word += palette < 10 ? static_cast<char>('0' + palette) : static_cast<char>('A' + palette - 10);
  if (linear) word += 'a';
  // The last number asks for a map 256 pixels wide, the size of a tile, which expectSameImage
  // relies on.
  std::string line = word + " - " + number(xmin) + " " + number(ymin) + " " + number(width) + " 256";
  if (palette >= 10) line = "x " + line;
  const RunResult run = e2e::runTerragram({"-q", line});
  EXPECT_EQ(run.exitStatus, 0) << line << "\n" << run.err;
  return e2e::decodePng(run.out);
}

std::string base64Decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each character adds 6 bits at the low end, and a byte is taken as soon as 8 are waiting. For
  // "TWFu", T is 19 and W is 22: after both, bits is 1238 and count 12, so 1238 >> 4 = 77 gives
  // 'M' and 4 bits wait for the next character. Old bits shifted out at the top are harmless, as
  // at most 12 are pending.
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const auto at = alphabet.find(c);
    // Padding and line breaks are not in the alphabet and are skipped. Bits left over at the end
    // of the text, fewer than 8, are dropped.
    if (at == std::string::npos) continue;
    bits = bits << 6 | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// The archive read by the `pmtiles` package in Node.
json::Value readWithPmtilesJs(const std::string& archive, const std::vector<std::string>& tiles) {
  // The script takes the archive first and then tile names of the form Z/x/y in the archive's
  // numbering. Callers index the "tiles" of its answer by the position of the name they passed, so
  // the order of the names matters. An empty list still yields the header and the metadata.
  std::vector<std::string> args{TERRAGRAM_SOURCE_DIR "/tests/browser/read_pmtiles.mjs", archive};
  args.insert(args.end(), tiles.begin(), tiles.end());
  const RunResult run = e2e::runProgram(NODE_PROGRAM, args);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  return json::parse(run.out);
}

// One tile from an MBTiles archive, by its TMS row; "" when absent.
std::string readWithSqlite(const std::string& archive, int z, std::int64_t x, std::int64_t tmsRow) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(archive.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "SELECT tile_data FROM tiles WHERE zoom_level = ? AND "
                               "tile_column = ? AND tile_row = ?",
                               -1, &s, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_bind_int(s, 1, z);
  sqlite3_bind_int64(s, 2, x);
  sqlite3_bind_int64(s, 3, tmsRow);
  std::string bytes;
  // A tile that is absent yields no row, so bytes stays empty. The blob's memory belongs to the
  // statement and has to be copied before sqlite3_finalize; its size is asked for after the blob,
  // the order SQLite recommends.
  if (sqlite3_step(s) == SQLITE_ROW) {
    bytes.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                 static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
  }
  // The statement goes before the connection: sqlite3_close refuses to close while a statement is
  // still open.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return bytes;
}

std::string sqliteValue(const std::string& archive, const std::string& query) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(archive.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  std::string value;
  // A missing row, a NULL value and a query that cannot be prepared all give an empty string. The
  // NULL check comes before the assignment because a std::string cannot be made from a null
  // pointer. Finalizing a statement that was not prepared is a no-op, so the cleanup below serves
  // both paths.
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return value;
}

void expectSameImage(const std::string& png, const e2e::DecodedPng& want, const std::string& what) {
  // ASSERT leaves this function alone, not the calling test, which goes on to its next check.
  // Without it an absent tile would be handed to the PNG decoder as empty data.
  ASSERT_FALSE(png.empty()) << what << ": no tile";
  const e2e::DecodedPng got = e2e::decodePng(png);
  EXPECT_EQ(got.width, 256u) << what;
  // Palette and pixels are compared after decoding, since two PNGs of the same picture may differ
  // in how they are compressed. Equality of bytes is asked for elsewhere, against the explorer's
  // own encoder.
  EXPECT_EQ(got.palette, want.palette) << what;
  EXPECT_TRUE(got.pixels == want.pixels) << what << ": pixels differ";
}

// The window and the zooms are kept as text so that they reach the program exactly as a user would
// type them. Tests that need the first zoom as a number use std::stoi, which stops at the dash.
struct Layer {
  int palette;
  bool linear;
  std::string xmin, ymin, width, zooms;
};

std::vector<std::string> pyramidArgs(const std::string& out, const Layer& l) {
  // Palette and spiral are spelled out even where they might equal a default. Callers append
  // --shard or --threads to the returned list; --dem cannot be appended, as it excludes the
  // --palette given here.
  return {"pyramid", out, l.xmin, l.ymin, l.width, "--zooms", l.zooms,
          "--palette", std::to_string(l.palette), "--spiral", l.linear ? "lin" : "log"};
}

// A table of tiles, read back from both formats, against the explorer's
// tile (its bytes: the archive keeps the explorer's encoding) and the map
// command's PNG of the tile's window. Tiles outside the window or the
// zooms are absent.
TEST(ExportPyramid, ArchiveTilesAreTheExplorersAndTheMapCommands) {
  struct Case {
    Layer layer;
    int offset;  // the archive's zoom offset K
    struct Tile {
      int z;
      std::int32_t x, y;
      bool present;
    };
    std::vector<Tile> tiles;
  };
  // A tile at explorer zoom z is 2^(16-z) wide, its x runs along the plane's y and its y along the
  // plane's x. In the second case zoom 9 has tiles of 128: 39062 * 128 = 4999936 lies just below
  // 5000000, and -23438 * 128 = -3000064 just below -3000000. At zoom 10, tile 78127 starts at
  // 5000128, past the window's end at 5000100, so it is absent.
  const Case cases[] = {
      {{1, false, "-2000", "-2000", "4000", "0-2"},
       1,
       {{0, -1, -1, true}, {0, 0, -1, true}, {1, 0, 0, true}, {2, -1, 0, true}, {2, 1, 0, false},
        {3, 0, 0, false}}},
      {{13, true, "-3000000", "5000000", "100", "9-10"},
       8,
       {{9, 39062, -23438, true}, {10, 78126, -46874, true}, {10, 78127, -46875, false}}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string pm = dir.path("a.pmtiles"), mb = dir.path("a.mbtiles");
    for (const std::string& out : {pm, mb}) {
      const RunResult run = exportRun(pyramidArgs(out, c.layer));
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      EXPECT_EQ(run.out, "");
    }
    std::vector<std::string> names;
    for (const auto& t : c.tiles) {
      // The explorer counts tiles from the origin in both directions, the archive from 0 at the
      // corner, so half the tiles of the zoom are added. With z = 9 and K = 8, Z is 17 and half
      // 65536: tile (39062, -23438) is named 17/104598/42098. The shift needs Z to be at least 1,
      // which an offset of 1 or more ensures.
      const int Z = t.z + c.offset;
      const std::int64_t half = std::int64_t{1} << (Z - 1);
      names.push_back(std::to_string(Z) + "/" + std::to_string(t.x + half) + "/" +
                      std::to_string(t.y + half));
    }
    const json::Value read = readWithPmtilesJs(pm, names);
    const json::Value* terragram = read.find("metadata")->find("terragram");
    ASSERT_NE(terragram, nullptr);
    EXPECT_EQ(terragram->find("zoom_offset")->number, c.offset);
    EXPECT_EQ(terragram->find("palette")->number, c.layer.palette);
    EXPECT_EQ(read.find("header")->find("tileType")->number, 2);  // PNG
    for (std::size_t i = 0; i < c.tiles.size(); ++i) {
      const auto& t = c.tiles[i];
      const int Z = t.z + c.offset;
      const std::int64_t half = std::int64_t{1} << (Z - 1);
      const json::Value& got = read.find("tiles")->items[i];
      // MBTiles counts rows from the south, PMTiles from the north, so the row is mirrored as 2^Z
      // - 1 - row. With Z = 1, explorer row -1 is archive row 0 and TMS row 1. Forgetting the
      // mirror would look up a tile on the other side of the equator.
      const std::string fromSqlite =
          readWithSqlite(mb, Z, t.x + half, (std::int64_t{1} << Z) - 1 - (t.y + half));
      // The reader answers null for an absent tile and keeps its place in the list, so the index i
      // stays in step with names. The remaining checks need a picture and are skipped.
      if (!t.present) {
        EXPECT_EQ(got.find("png")->type, json::Value::Type::Null) << names[i];
        EXPECT_EQ(fromSqlite, "") << names[i];
        continue;
      }
      const std::string fromJs = base64Decode(got.find("png")->text);
      // The key takes the explorer's own zoom and signed coordinates, not the shifted ones of the
      // archive. From it come both the window drawn by the map command and the bytes of the
      // explorer's renderer, so an error in the shift shows up as a difference here.
      explore::TileKey key;
      key.palette = c.layer.palette;
      key.spiral = c.layer.linear ? SpiralKind::Linear : SpiralKind::Logarithmic;
      key.z = t.z, key.x = t.x, key.y = t.y;
      const explore::Window w = explore::tileWindow(key);
      const e2e::DecodedPng reference = referenceMap(c.layer.palette, c.layer.linear, w.xmin, w.ymin, w.width);
      expectSameImage(fromJs, reference, "pmtiles " + names[i]);
      expectSameImage(fromSqlite, reference, "mbtiles " + names[i]);
      EXPECT_EQ(fromJs, explore::renderTilePng(key)) << names[i];
      EXPECT_EQ(fromSqlite, fromJs) << names[i];
    }
    EXPECT_EQ(sqliteValue(mb, "SELECT value FROM metadata WHERE name = 'format'"), "png");
    // std::stoi reads up to the dash: "9-10" gives 9, and with an offset of 8 the archive's lowest
    // zoom is 17.
    EXPECT_EQ(sqliteValue(mb, "SELECT value FROM metadata WHERE name = 'minzoom'"),
              std::to_string(std::stoi(c.layer.zooms) + c.offset));
  }
}

// The tiles a running explorer serves, under /dem for elevation layers and
// /tiles for palette layers, equal the archive's, read back from both
// formats; the metadata names the layer and the elevation encoding; an
// elevation layer built in parts merges into the one-process bytes.
TEST(ExportPyramid, ArchiveTilesAreTheTilesTheExplorerServes) {
  struct Case {
    bool dem;
    int palette;
    bool linear;
    std::vector<std::string> window;  // XMIN YMIN WIDTH
    std::string zooms;
    int offset;                       // the archive's zoom offset K
    std::vector<std::array<std::int32_t, 3>> tiles;  // explorer z, x, y in the window
  };
  const Case cases[] = {
      {true, 0, false, {"-2000", "-2000", "4000"}, "0-2", 1, {{0, -1, -1}, {1, 0, 0}, {2, -1, 0}}},
      {true, 0, true, {"-3000000", "5000000", "100"}, "9-10", 8, {{9, 39062, -23438}, {10, 78126, -46874}}},
      {false, 7, true, {"-2000", "-2000", "4000"}, "1-2", 1, {{1, -1, 0}, {2, 0, -1}}},
  };
  const auto options = cleanEnvironment();
  // One server answers for all the cases, since the layer is part of the path of each request and
  // not a setting of the process.
  explore::test::ExploreProcess server;
  ASSERT_TRUE(server.started()) << server.log();
  for (const Case& c : cases) {
    const std::string what = (c.dem ? "dem " : "palette ") + c.zooms;
    ScratchDir dir;
    // The output path is the sole parameter because the same layer is written several times: to
    // both formats and, for one case, to two parts. --dem and --palette exclude each other, so
    // exactly one of them is passed.
    const auto args = [&](const std::string& out) {
      std::vector<std::string> a{"pyramid", out};
      a.insert(a.end(), c.window.begin(), c.window.end());
      a.insert(a.end(), {"--zooms", c.zooms, "--spiral", c.linear ? "lin" : "log"});
      if (c.dem) {
        a.push_back("--dem");
      } else {
        a.insert(a.end(), {"--palette", std::to_string(c.palette)});
      }
      return a;
    };
    const std::string pm = dir.path("a.pmtiles"), mb = dir.path("a.mbtiles");
    for (const std::string& out : {pm, mb}) {
      const RunResult run = exportRun(args(out), options);
      ASSERT_EQ(run.exitStatus, 0) << what << "\n" << run.err;
    }
    std::vector<std::string> names;
    for (const auto& [z, x, y] : c.tiles) {
      const std::int64_t half = std::int64_t{1} << (z + c.offset - 1);
      names.push_back(std::to_string(z + c.offset) + "/" + std::to_string(x + half) + "/" +
                      std::to_string(y + half));
    }
    const json::Value read = readWithPmtilesJs(pm, names);
    // These references point into read, which has to outlive them.
    const json::Value& metadata = *read.find("metadata");
    const json::Value& terragram = *metadata.find("terragram");
    EXPECT_EQ(terragram.find("zoom_offset")->number, c.offset) << what;
    EXPECT_EQ(terragram.find("layer")->text, c.dem ? "dem" : "palette") << what;
    const std::string mbEncoding =
        sqliteValue(mb, "SELECT value FROM metadata WHERE name = 'encoding'");
    // The encoding is present for elevation tiles alone: a map that found it on a palette layer
    // would take colours for heights. In MBTiles its absence shows as the empty string of
    // sqliteValue.
    if (c.dem) {
      EXPECT_EQ(metadata.find("encoding")->text, "terrarium");
      EXPECT_EQ(terragram.find("encoding")->text, "terrarium");
      EXPECT_EQ(terragram.find("palette"), nullptr) << "an elevation layer has no palette";
      EXPECT_EQ(mbEncoding, "terrarium");
    } else {
      EXPECT_EQ(metadata.find("encoding"), nullptr) << what;
      EXPECT_EQ(terragram.find("palette")->number, c.palette);
      EXPECT_EQ(mbEncoding, "");
    }
    // The server is asked with the explorer's signed coordinates while the archive is asked with
    // shifted ones: /dem/log/0/-1/-1.png is the archive's 1/0/0 in the first case.
    const std::string layerPath = c.dem ? std::string("/dem/") + (c.linear ? "lin" : "log")
                                        : "/tiles/" + std::to_string(c.palette) + "/" +
                                              (c.linear ? "lin" : "log");
    for (std::size_t i = 0; i < c.tiles.size(); ++i) {
      const auto& [z, x, y] = c.tiles[i];
      const std::string path = layerPath + "/" + std::to_string(z) + "/" + std::to_string(x) +
                               "/" + std::to_string(y) + ".png";
      const explore::test::HttpResponse served = explore::test::httpGet(server.port(), path);
      ASSERT_EQ(served.status, 200) << path;
      // readWithSqlite returns an empty string for a missing tile, so an empty response would
      // compare equal to a tile that is not there. This check rules that out.
      ASSERT_GT(served.body.size(), 0u) << path;
      const int Z = z + c.offset;
      const std::int64_t half = std::int64_t{1} << (Z - 1);
      const std::string fromJs = base64Decode(read.find("tiles")->items[i].find("png")->text);
      EXPECT_TRUE(fromJs == served.body) << "pmtiles " << names[i] << " vs " << path;
      EXPECT_TRUE(readWithSqlite(mb, Z, x + half, (std::int64_t{1} << Z) - 1 - (y + half)) ==
                  served.body)
          << "mbtiles " << names[i] << " vs " << path;
    }
    // The condition picks the first case alone. Its parts are built and passed as 1/2 before 0/2,
    // so merge has to put them in order itself to arrive at the bytes of the single run. shard[0]
    // is the part's digit and keeps the two file names apart.
    if (c.dem && c.offset == 1) {
      std::vector<std::string> merge{"merge", dir.path("m.pmtiles")};
      for (const char* shard : {"1/2", "0/2"}) {
        const std::string part = dir.path(std::string("part") + shard[0] + ".pmtiles");
        auto a = args(part);
        a.insert(a.end(), {"--shard", shard});
        ASSERT_EQ(exportRun(a, options).exitStatus, 0) << shard;
        merge.push_back(part);
      }
      const RunResult merged = exportRun(merge, options);
      ASSERT_EQ(merged.exitStatus, 0) << merged.err;
      EXPECT_TRUE(dir.read("m.pmtiles") == dir.read("a.pmtiles")) << "merged elevation parts";
    }
  }
}

// Where the archive opens: the PMTiles header (read by the web maps'
// reader), the TileJSON metadata and MBTiles' `bounds` and `center` all
// give the window's own edges on the web map, its centre, and the zoom at
// which the window fills a view of about 1024 pixels (the deepest zoom at
// which it fits, within the archive's zooms). Lon follows the plane's y,
// lat its x; the web map's world spans -2^(15+K) .. 2^(15+K).
TEST(ExportPyramid, ArchivesOpenOnTheirWindow) {
  struct Case {
    std::vector<std::string> window;  // XMIN YMIN WIDTH
    std::string zooms;
    int offset;      // K
    int centerZoom;  // archive zoom
    bool clamped;    // the view's zoom lies beyond the archive's zooms
  };
  // With K = 1 the world is 131072 wide, so a window of 4000 covers 4000 / 131072 * 256 = 7.8125
  // pixels at zoom 0 and 1000 at zoom 7; zoom 8 would need 2000. In the last case the window still
  // has just 400 pixels at zoom 18, the deepest the archive holds, and the answer is cut off
  // there.
  const Case cases[] = {
      {{"-2000", "-2000", "4000"}, "0-7", 1, 7, false},   // 1000 pixels wide at zoom 7
      {{"1000", "-3000", "500"}, "0-10", 1, 10, false},   // off centre, south-west
      {{"0", "0", "1024"}, "0-9", 1, 9, false},           // exactly 1024 pixels at zoom 9
      {{"-2000", "-2000", "4000"}, "0-3", 1, 4, true},    // the deepest zoom it has
      {{"-3000000", "5000000", "100"}, "9-10", 8, 18, true},
  };
  const auto options = cleanEnvironment();
  for (const Case& c : cases) {
    const std::string what = c.window[0] + " " + c.window[1] + " " + c.window[2] + " " + c.zooms;
    const double xmin = std::stod(c.window[0]), ymin = std::stod(c.window[1]),
                 width = std::stod(c.window[2]);
    const double half = std::ldexp(1.0, 15 + c.offset);
    const auto lon = [&](double y) { return y / half * 180.0; };
    // This is the inverse of the Web Mercator projection. The minus sign is there because the
    // plane's x grows towards the south while latitude grows towards the north.
    const auto lat = [&](double x) { return std::atan(std::sinh(-M_PI * x / half)) * 180.0 / M_PI; };
    // The order is west, south, east, north and then the centre, matching names below. South comes
    // from the largest x. The centre's latitude is that of the window's middle on the plane, not
    // the mean of the two edge latitudes, which differs because the projection stretches towards
    // the poles.
    const double want[] = {lon(ymin), lat(xmin + width), lon(ymin + width), lat(xmin),
                           lon(ymin + width / 2), lat(xmin + width / 2)};
    const int zoomMin = std::stoi(c.zooms) + c.offset;
    // The last zoom is what follows the dash. For a single zoom without one, find gives npos, npos
    // + 1 wraps to 0 and the whole text is read, so first and last would be equal.
    const int zoomMax = std::stoi(c.zooms.substr(c.zooms.find('-') + 1)) + c.offset;
    // The window's width in pixels at archive zoom Z: 256 pixels a tile,
    // 2^Z tiles across the world.
    const auto pixels = [&](int Z) { return width / (2 * half) * 256 * std::ldexp(1.0, Z); };
    // These three checks test the table itself before any program runs: the expected zoom fits in
    // 1024 pixels, the next one does not unless the zoom was cut off, and a cut-off zoom is one of
    // the archive's two end zooms. A new case that is not cut off therefore needs a zoom strictly
    // between the ends.
    EXPECT_LE(pixels(c.centerZoom), 1024) << what;
    if (!c.clamped) {
      EXPECT_GT(pixels(c.centerZoom + 1), 1024) << what;
    }
    EXPECT_EQ(c.clamped, c.centerZoom == zoomMin || c.centerZoom == zoomMax) << what;

    ScratchDir dir;
    const std::string pm = dir.path("a.pmtiles"), mb = dir.path("a.mbtiles");
    for (const std::string& out : {pm, mb}) {
      std::vector<std::string> a{"pyramid", out};
      a.insert(a.end(), c.window.begin(), c.window.end());
      a.insert(a.end(), {"--zooms", c.zooms});
      const RunResult run = exportRun(a, options);
      ASSERT_EQ(run.exitStatus, 0) << what << "\n" << run.err;
    }
    const json::Value read = readWithPmtilesJs(pm, {});
    const json::Value& h = *read.find("header");
    const char* names[] = {"minLon", "minLat", "maxLon", "maxLat", "centerLon", "centerLat"};
    std::vector<double> header;
    for (const char* name : names) header.push_back(h.find(name)->number);
    for (std::size_t i = 0; i < header.size(); ++i) {
      // The PMTiles header stores positions as whole multiples of 1e-7 degrees. Rounding to the
      // nearest moves a value by up to 0.5e-7, and the rest of the tolerance is for floating-point
      // error; truncation would mostly exceed it.
      EXPECT_NEAR(header[i], want[i], 0.6e-7) << what << ": header " << names[i];
    }
    EXPECT_EQ(h.find("centerZoom")->number, c.centerZoom) << what;
    EXPECT_EQ(h.find("minZoom")->number, zoomMin) << what;
    EXPECT_EQ(h.find("maxZoom")->number, zoomMax) << what;

    // The TileJSON: bounds [W, S, E, N] and center [lon, lat, zoom], the
    // header's numbers.
    const json::Value& metadata = *read.find("metadata");
    const json::Value& bounds = *metadata.find("bounds");
    const json::Value& center = *metadata.find("center");
    ASSERT_EQ(bounds.items.size(), 4u) << what;
    ASSERT_EQ(center.items.size(), 3u) << what;
    // Equality is exact here: the metadata has to carry the header's rounded numbers, not the
    // unrounded ones from which they were computed. The MBTiles values below are held to the same.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(bounds.items[i].number, header[i]) << what;
    EXPECT_EQ(center.items[0].number, header[4]) << what;
    EXPECT_EQ(center.items[1].number, header[5]) << what;
    EXPECT_EQ(center.items[2].number, c.centerZoom) << what;

    // MBTiles: "W,S,E,N" and "lon,lat,zoom", the same numbers.
    const auto numbers = [](const std::string& text) {
      std::vector<double> v;
      std::size_t at = 0;
      // The end of the text counts as a last comma. For "1,2" the pieces start at 0 and 2, and at
      // then becomes 4, past the length of 3, which ends the loop.
      while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        v.push_back(std::stod(text.substr(at, comma - at)));
        at = comma + 1;
      }
      return v;
    };
    const std::vector<double> mbBounds =
        numbers(sqliteValue(mb, "SELECT value FROM metadata WHERE name = 'bounds'"));
    const std::vector<double> mbCenter =
        numbers(sqliteValue(mb, "SELECT value FROM metadata WHERE name = 'center'"));
    ASSERT_EQ(mbBounds.size(), 4u) << what;
    ASSERT_EQ(mbCenter.size(), 3u) << what;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(mbBounds[i], header[i]) << what;
    EXPECT_EQ(mbCenter[0], header[4]) << what;
    EXPECT_EQ(mbCenter[1], header[5]) << what;
    EXPECT_EQ(mbCenter[2], c.centerZoom) << what;
  }
}

// Many entries: leaf directories beyond the root, found by the web maps'
// reader; repeated tiles stored once.
TEST(ExportPyramid, LeafDirectoriesAndRunsReadBackThroughTheWebReader) {
  ScratchDir dir;
  const std::string path = dir.path("leaves.pmtiles");
  // At zoom 11 a tile is 32 wide, so the window spans tiles -63 to 62 on both axes: 126 * 126 =
  // 15876. Zoom 10 adds 4096, zoom 9 1024, zoom 8 256, zoom 7 64, zoom 6 16, and zooms 0 to 5 four
  // each, 21356 in all.
  const TileSet set({-2000, -2000, 4000}, 0, 11);  // 21356 tiles
  std::vector<PyramidTile> tiles;
  set.forEach({0, set.size()}, [&](const PyramidTile& t) { tiles.push_back(t); });
  // The content depends on the tile alone, so the same call yields the bytes to write and, later,
  // the bytes to expect.
  const auto bytesOf = [](const PyramidTile& t) {
    // Runs of equal tiles where x is even and y below 0, else distinct
    // tiles of scattered lengths, whose directory does not compress well.
    return t.x % 2 == 0 && t.y < 0 ? std::string("same")
                                   : "tile " + std::to_string(t.z) + "/" + std::to_string(t.x) +
                                         "/" + std::to_string(t.y) + std::string((t.id * 2654435761u) % 2000, '#');
  };
  {
    // The archive is filled in the order in which the set lists its tiles, then committed, and the
    // block ends its life before another process opens the file.
    const auto archive = createTileArchive(path, "{\"name\":\"synthetic\"}", set);
    for (const PyramidTile& t : tiles) archive->add(t, bytesOf(t));
    archive->commit();
  }
  std::vector<std::string> names;
  std::vector<std::string> expected;
  // Every 37th tile makes 578 names, spread over the zooms and the whole directory, and keeps the
  // reader's command line short.
  for (std::size_t i = 0; i < tiles.size(); i += 37) {
    // The set converts the explorer's coordinates to the archive's zoom, column and row, the
    // numbering the web reader expects.
    const ZoomTile a = set.archiveTile(tiles[i].z, tiles[i].x, tiles[i].y);
    names.push_back(std::to_string(a.z) + "/" + std::to_string(a.x) + "/" + std::to_string(a.y));
    expected.push_back(bytesOf(tiles[i]));
  }
  const json::Value read = readWithPmtilesJs(path, names);
  const json::Value& header = *read.find("header");
  EXPECT_GT(header.find("leafDirectoryLength")->number, 0) << "no leaf directories";
  // The PMTiles format wants the header and the root directory within the first 16384 bytes, so
  // that a reader gets both with its first request. Entries that do not fit there have to move to
  // leaf directories.
  EXPECT_LE(header.find("rootDirectoryOffset")->number + header.find("rootDirectoryLength")->number,
            16384);
  EXPECT_EQ(header.find("numAddressedTiles")->number, static_cast<double>(tiles.size()));
  // Even x and negative y hold together for about a quarter of the tiles, and those share one
  // content. Some 75 % of the tiles are thus distinct, below the bound of 80 %; storing the
  // repeats again would bring the count up to the number of tiles.
  EXPECT_LT(header.find("numTileContents")->number, static_cast<double>(tiles.size()) * 0.8);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The reader's field is called png whatever the bytes are; here they are plain text, so they
    // are compared without decoding a picture.
    EXPECT_EQ(base64Decode(read.find("tiles")->items[i].find("png")->text), expected[i]) << names[i];
  }
}

// Even at zoom 3 a tile is 8192 wide, so each of the four zooms has just the four tiles around the
// origin, 16 in all. The merge messages further down name its palette 1 and have to change with
// it.
const Layer kSmall{1, false, "-2000", "-2000", "4000", "0-3"};

// One process at 1, 2 and 3 threads and 1, 3 and 7 shards merged in
// shuffled order write the same bytes, in both formats.
TEST(ExportPyramid, SameBytesForAnyThreadCountAndAnyShardSplit) {
  ScratchDir dir;
  const auto options = cleanEnvironment();
  std::string reference;
  for (const char* threads : {"1", "2", "3"}) {
    auto args = pyramidArgs(dir.path("t.pmtiles"), kSmall);
    args.insert(args.end(), {"--threads", threads});
    const RunResult run = exportRun(args, options);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::string bytes = dir.read("t.pmtiles");
    // The first run, on one thread, supplies the reference, and the others write over the same
    // file name. The merged shards are measured against the same bytes.
    if (reference.empty()) reference = bytes;
    EXPECT_TRUE(bytes == reference) << threads << " threads";
  }
  // The seed is fixed, so a failing order of parts comes back when the test is run again.
  std::mt19937 random(19);
  for (int count : {1, 3, 7}) {
    std::vector<std::string> parts;
    for (int k = 0; k < count; ++k) {
      parts.push_back(dir.path("part-" + std::to_string(k) + "-of-" + std::to_string(count) + ".pmtiles"));
      auto args = pyramidArgs(parts.back(), kSmall);
      // The parts use 1, 2, 3, 1, ... threads in turn, so merge joins parts written with different
      // thread counts. The file name holds the count as well as the index, which keeps the parts
      // of one split from landing on those of another.
      args.insert(args.end(), {"--shard", std::to_string(k) + "/" + std::to_string(count),
                               "--threads", std::to_string(1 + k % 3)});
      const RunResult run = exportRun(args, options);
      ASSERT_EQ(run.exitStatus, 0) << run.err;
    }
    std::shuffle(parts.begin(), parts.end(), random);
    // Both formats are merged from the same PMTiles parts, as parts are not written as MBTiles.
    for (const char* out : {"m.pmtiles", "m.mbtiles"}) {
      std::vector<std::string> args{"merge", dir.path(out)};
      args.insert(args.end(), parts.begin(), parts.end());
      const RunResult run = exportRun(args, options);
      ASSERT_EQ(run.exitStatus, 0) << run.err;
    }
    EXPECT_TRUE(dir.read("m.pmtiles") == reference) << count << " shards";
    const RunResult whole = exportRun(pyramidArgs(dir.path("w.mbtiles"), kSmall), options);
    ASSERT_EQ(whole.exitStatus, 0) << whole.err;
    EXPECT_TRUE(dir.read("m.mbtiles") == dir.read("w.mbtiles")) << count << " shards, MBTiles";
  }
}

TEST(ExportMerge, RefusesPartsThatDoNotJoin) {
  ScratchDir dir;
  const auto options = cleanEnvironment();
  // The helper returns the part's path for use in argument lists and expected messages. It checks
  // with EXPECT because ASSERT cannot be used in a function that returns a value.
  const auto part = [&](const std::string& name, const Layer& layer, const std::string& shard) {
    auto args = pyramidArgs(dir.path(name), layer);
    args.insert(args.end(), {"--shard", shard});
    const RunResult run = exportRun(args, options);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    return dir.path(name);
  };
  Layer otherPalette = kSmall;
  otherPalette.palette = 2;
  // Each misfit differs from kSmall's split in one respect: q1 in the palette, r1 in the number of
  // parts. As q1 is 1/3 it fills the gap between p0 and p2, so the refusal has to come from
  // comparing the layers and not from a missing part.
  const std::string p0 = part("p0.pmtiles", kSmall, "0/3"), p1 = part("p1.pmtiles", kSmall, "1/3"),
                    p2 = part("p2.pmtiles", kSmall, "2/3"),
                    q1 = part("q1.pmtiles", otherPalette, "1/3"),
                    r1 = part("r1.pmtiles", kSmall, "1/2");
  const std::string d1 = dir.path("d1.pmtiles");
  // The arguments are written out because pyramidArgs passes --palette, which --dem excludes.
  EXPECT_EQ(exportRun({"pyramid", d1, kSmall.xmin, kSmall.ymin, kSmall.width, "--zooms",
                       kSmall.zooms, "--dem", "--shard", "1/3"},
                      options).exitStatus,
            0);
  ASSERT_EQ(exportRun(pyramidArgs(dir.path("whole.pmtiles"), kSmall), options).exitStatus, 0);
  struct Case {
    std::vector<std::string> parts;
    std::string message;
  };
  // Where two parts disagree, the message names the later argument as the stranger and the first
  // as the measure. The order of the parts in a case is therefore part of what is expected.
  const Case cases[] = {
      {{p0, p2}, "part 1 of 3 is missing"},
      {{p1}, "parts 0, 2 of 3 are missing"},
      {{p0, p1, p1, p2}, p1 + " and " + p1 + " are both part 1/3"},
      {{p0, q1, p2}, q1 + " is a part of another pyramid than " + p0 + " (palette 2, not 1)"},
      {{p0, d1, p2}, d1 + " is a part of another pyramid than " + p0 + " (elevation tiles, not palette 1)"},
      {{p0, r1, p2}, r1 + " is part 1/2 but " + p0 + " is part 0/3: parts of different splits overlap"},
      {{p0, dir.path("whole.pmtiles")},
       dir.path("whole.pmtiles") + " is a whole pyramid, not a part of one (written without --shard)"},
      {{p0, dir.path("nothing")}, dir.path("nothing") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"merge", dir.path("out.pmtiles")};
    args.insert(args.end(), c.parts.begin(), c.parts.end());
    const RunResult run = exportRun(args, options);
    EXPECT_EQ(run.exitStatus, 2) << c.message;
    EXPECT_EQ(run.err, "terragram-export: " + c.message +
                           "\nTry 'terragram-export merge --help'.\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path("out.pmtiles"))) << c.message;
  }
  // The parts refused above in wrong company are accepted together, out of order, and give the
  // bytes of the unsplit run. This shows that the refusals were due to the combination and that
  // out.pmtiles was still free to write.
  const RunResult ok = exportRun({"merge", dir.path("out.pmtiles"), p2, p0, p1}, options);
  EXPECT_EQ(ok.exitStatus, 0) << ok.err;
  EXPECT_TRUE(dir.read("out.pmtiles") == dir.read("whole.pmtiles"));
}

TEST(ExportPyramid, BadInputExitsWithStatusTwoAndWritesNothing) {
  ScratchDir dir;
  const auto options = cleanEnvironment();
  const std::string out = dir.path("o.pmtiles");
  std::filesystem::create_directory(dir.path("folder.pmtiles"));
  // An existing part of another layer is not replaced.
  auto other = pyramidArgs(dir.path("part.pmtiles"), {2, false, "0", "0", "100", "0-0"});
  // This part has palette 2, while the case below asks for the same window and zoom without a
  // palette and so gets palette 1. The palette is thus the difference the message has to name.
  other.insert(other.end(), {"--shard", "0/2"});
  ASSERT_EQ(exportRun(other, options).exitStatus, 0);
  const std::string partBefore = dir.read("part.pmtiles");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Error output is compared whole, so a second message or a changed word fails the case. 1e39 is
  // a valid number but lies beyond the largest float, about 3.4e38, and is refused like nan.
  const Case cases[] = {
      {{"pyramid", out, "0", "0", "100", "--zooms", "3-2"},
       "--zooms 3-2 is out of order: the first zoom comes first"},
      {{"pyramid", out, "0", "0", "100", "--zooms", "0-25"},
       "--zooms' last zoom needs a whole number from 0 to 24, not '25'"},
      {{"pyramid", out, "0", "0", "100"}, "pyramid needs --zooms A-B"},
      {{"pyramid", out, "nan", "0", "100", "--zooms", "1"}, "XMIN needs a finite number, not 'nan'"},
      {{"pyramid", out, "0", "1e39", "100", "--zooms", "1"}, "YMIN needs a finite number, not '1e39'"},
      {{"pyramid", out, "0", "0", "-100", "--zooms", "1"},
       "the window must be finite, with WIDTH greater than 0"},
      {{"pyramid", out, "0", "0", "--zooms", "1"}, "pyramid needs OUT XMIN YMIN WIDTH, got 3 arguments"},
      {{"pyramid", dir.path("o.png"), "0", "0", "1", "--zooms", "1"},
       "cannot tell the archive's format from '" + dir.path("o.png") +
           "': its name must end in .pmtiles or .mbtiles"},
      {{"pyramid", dir.path("folder.pmtiles"), "0", "0", "1", "--zooms", "1"},
       dir.path("folder.pmtiles") + " is a directory"},
      {{"pyramid", out, "0", "0", "1", "--zooms", "1", "--palette", "16"},
       "--palette needs a whole number from 0 to 15, not '16'"},
      {{"pyramid", out, "0", "0", "1", "--zooms", "1", "--dem", "--palette", "2"},
       "--palette and --dem exclude each other: elevation tiles have no palette"},
      {{"pyramid", out, "0", "0", "1", "--zooms", "1", "--spiral", "exp"},
       "--spiral must be log or lin, not 'exp'"},
      {{"pyramid", dir.path("o.mbtiles"), "0", "0", "1", "--zooms", "1", "--shard", "0/2"},
       "a part is written as .pmtiles; merge then writes .pmtiles or .mbtiles"},
      {{"pyramid", dir.path("part.pmtiles"), "0", "0", "100", "--zooms", "0", "--shard", "1/2"},
       dir.path("part.pmtiles") +
           " is an existing part of another pyramid (palette 2, not 1); remove it or choose "
           "another name"},
      {{"pyramid", out, "0", "0", "1", "--zooms", "1", "--threads", "0"},
       "--threads needs a whole number from 1 to 256, not '0'"},
      {{"merge", out}, "merge needs OUT and at least one PART"},
  };
  for (const Case& c : cases) {
    const RunResult run = exportRun(c.args, options);
    EXPECT_EQ(run.exitStatus, 2) << c.message;
    EXPECT_EQ(run.err, "terragram-export: " + c.message + "\nTry 'terragram-export " + c.args[0] +
                           " --help'.\n");
  }
  // The listing is compared as a whole, so it also catches temporary files and outputs under other
  // names. The folder and the older part are the two entries made before the cases ran.
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"folder.pmtiles", "part.pmtiles"}));
  EXPECT_TRUE(dir.read("part.pmtiles") == partBefore);
}

// A child running the export, whose threads can be counted.
pid_t startExport(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // An ignored signal stays ignored across execv. If the tests were started with SIGINT or
    // SIGHUP ignored, as a background job may be, the child would otherwise inherit that and
    // survive the signal it is sent.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    for (const char* name : {"SLURM_ARRAY_TASK_ID", "JOB_COMPLETION_INDEX"}) ::unsetenv(name);
    // The pointers refer to the strings in args, which stay alive until execv replaces the
    // process.
    std::vector<char*> argv{const_cast<char*>(TERRAGRAM_EXPORT_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer. It returns only when it fails,
    // and _exit then ends the child without running the exit handlers it copied from the test
    // process.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// True once the child runs its rendering threads (more than two threads).
bool waitUntilRendering(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    // Linux lists one directory per thread under /proc/PID/task. With the error code passed in, a
    // list that cannot be opened counts as no threads instead of throwing, and the loop tries
    // again until the deadline.
    std::error_code ignored;
    std::size_t threads = 0;
    for (const auto& e : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/task", ignored)) {
      (void)e;
      ++threads;
    }
    if (threads > 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The window is kSmall's, but at zoom 9 alone it has 32 * 32 = 1024 tiles, and 1384 over all ten
// zooms.
const Layer kBig{1, false, "-2000", "-2000", "4000", "0-9"};  // far more than a test waits for

// SIGINT, SIGTERM and SIGKILL in the middle of a pyramid or a part: no
// archive, no part, no temporary file; a part rerun after a kill has the
// bytes of an undisturbed run, and merge refuses its absence meanwhile.
TEST(ExportPyramid, SignalsAndKillsLeaveNothingBehind) {
  for (const char* format : {"pmtiles", "mbtiles"}) {
    for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
      ScratchDir dir;
      auto args = pyramidArgs(dir.path(std::string("big.") + format), kBig);
      args.insert(args.end(), {"--threads", "3"});
      // PMTiles is interrupted while writing a part and MBTiles while writing a whole pyramid,
      // since a part cannot be MBTiles.
      if (std::string(format) == "pmtiles") args.insert(args.end(), {"--shard", "1/2"});
      const pid_t pid = startExport(args);
      ASSERT_TRUE(waitUntilRendering(pid));
      ::kill(pid, sig);
      int status = 0;
      ::waitpid(pid, &status, 0);
      // The child has to die of the signal itself. Exiting with a status after cleaning up would
      // hide from a shell or a scheduler that the run was interrupted.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << format << " " << sig;
      // A kill cannot run the handler that removes the SQLite file's
      // temporary name; every other case leaves nothing.
      if (sig == SIGKILL && std::string(format) == "mbtiles") continue;
      EXPECT_EQ(dir.entries(), std::set<std::string>{}) << format << " " << sig;
    }
  }
  ScratchDir dir;
  const auto options = cleanEnvironment();
  const auto partArgs = [&](int k, const std::string& name) {
    auto args = pyramidArgs(dir.path(name), kSmall);
    args.insert(args.end(), {"--shard", std::to_string(k) + "/2"});
    return args;
  };
  ASSERT_EQ(exportRun(partArgs(0, "p0.pmtiles"), options).exitStatus, 0);
  ASSERT_EQ(exportRun(partArgs(1, "clean.pmtiles"), options).exitStatus, 0);
  // The run to be killed uses the big layer, so that it is caught in the middle, but the name that
  // the small part takes afterwards. A leftover under that name would belong to another pyramid
  // and be refused by the rerun.
  auto big = pyramidArgs(dir.path("p1.pmtiles"), kBig);
  big.insert(big.end(), {"--shard", "1/2", "--threads", "2"});
  const pid_t pid = startExport(big);
  ASSERT_TRUE(waitUntilRendering(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The child has been waited for, so nothing can still be writing when the directory is looked
  // at.
  EXPECT_FALSE(std::filesystem::exists(dir.path("p1.pmtiles")));
  // With the killed part absent, merge gets part 0 alone and has to work out from its count of 2
  // that part 1 is missing.
  const RunResult refused = exportRun({"merge", dir.path("m.pmtiles"), dir.path("p0.pmtiles")}, options);
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_NE(refused.err.find("part 1 of 2 is missing"), std::string::npos) << refused.err;
  ASSERT_EQ(exportRun(partArgs(1, "p1.pmtiles"), options).exitStatus, 0);
  EXPECT_TRUE(dir.read("p1.pmtiles") == dir.read("clean.pmtiles"));
  // And again over the finished part: a retried task writes the same bytes.
  ASSERT_EQ(exportRun(partArgs(1, "p1.pmtiles"), options).exitStatus, 0);
  EXPECT_TRUE(dir.read("p1.pmtiles") == dir.read("clean.pmtiles"));
  // Part 1 is passed before part 0, and the merge that was refused above now succeeds under the
  // same output name.
  EXPECT_EQ(exportRun({"merge", dir.path("m.pmtiles"), dir.path("p1.pmtiles"), dir.path("p0.pmtiles")},
                      options).exitStatus,
            0);
}

}  // namespace
}  // namespace terragram::exporter
