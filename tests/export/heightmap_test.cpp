// terragram-export heightmap as a user runs it: every format against the
// engine's shaped heights and the map command's indices, GDAL reading the
// GeoTIFF, neighbouring shared-edge windows, and bad input.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../e2e/png_reading.h"
#include "../e2e/run_binary.h"
#include "../e2e/scratch_dir.h"
#include "../png_inspect.h"
#include "formats/height_codes.h"
#include "formats/heightmap.h"
#include "map/render.h"

namespace terragram::exporter {
namespace {

using e2e::RunResult;
using e2e::runProgram;

RunResult runExport(const std::vector<std::string>& args, const e2e::RunOptions& options = {}) {
  return runProgram(TERRAGRAM_EXPORT_BINARY, args, {}, options);
}

std::vector<float> floatsOf(const std::string& bytes) {
  std::vector<float> values(bytes.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(bytes[4 * i + b]);
    values[i] = std::bit_cast<float>(bits);
  }
  return values;
}

std::vector<float> engineHeights(const Window& window, SpiralKind spiral) {
  std::vector<float> heights(window.size * window.size);
  renderHeights(window, wholeWindow(window), spiral, RenderContext{}, heights.data());
  return heights;
}

std::size_t bitDifferences(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differing += std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i]);
  }
  return differing;
}

struct MapLine {
  std::string word;  // the map command's word: palette digit, 'a' for the linear spiral
  std::string xmin, ymin, width, size;
};

// The windows of the reviewed maps (tests/golden/maps.txt).
std::vector<MapLine> goldenWindows() {
  std::ifstream in(std::string(TERRAGRAM_SOURCE_DIR) + "/tests/golden/maps.txt");
  std::vector<MapLine> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string pixels, file, out;
    MapLine m;
    words >> pixels >> file >> m.word >> out >> m.xmin >> m.ymin >> m.width >> m.size;
    lines.push_back(m);
  }
  return lines;
}

// .f32 is the engine's shaped height bit for bit, and the map command's
// index of every sample is the quantisation of that height; .r16 and the
// 16-bit PNG hold each height's fixed code, which the PNG's text states.
TEST(ExportHeightmap, EveryFormatHoldsTheHeightsTheMapCommandQuantises) {
  const std::vector<MapLine> maps = goldenWindows();
  ASSERT_GE(maps.size(), 5u);
  e2e::ScratchDir dir;
  for (const MapLine& m : maps) {
    const bool linear = m.word.back() == 'a';
    const std::string what = m.word + " " + m.xmin + " " + m.ymin + " " + m.width + " " + m.size;
    std::vector<std::string> args = {"heightmap", dir.path("h.f32"), m.xmin, m.ymin, m.width, m.size};
    if (linear) args.insert(args.end(), {"--spiral", "lin"});
    ASSERT_EQ(runExport(args).exitStatus, 0) << what;
    args[1] = dir.path("h.r16");
    ASSERT_EQ(runExport(args).exitStatus, 0) << what;
    args[1] = dir.path("h.png");
    ASSERT_EQ(runExport(args).exitStatus, 0) << what;

    const Window window{std::stof(m.xmin), std::stof(m.ymin), std::stof(m.width),
                        std::stoull(m.size)};
    const std::vector<float> f32 = floatsOf(e2e::readFile(dir.path("h.f32")));
    EXPECT_EQ(bitDifferences(f32, engineHeights(window, linear ? SpiralKind::Linear
                                                               : SpiralKind::Logarithmic)),
              0u)
        << what;

    const RunResult map = e2e::runTerragram({"-q", m.word + " - " + m.xmin + " " + m.ymin + " " +
                                                       m.width + " " + m.size});
    ASSERT_EQ(map.exitStatus, 0) << map.err;
    const e2e::DecodedPng indices = e2e::decodePng(map.out);
    ASSERT_EQ(indices.pixels.size(), f32.size()) << what;
    const std::string r16 = e2e::readFile(dir.path("h.r16"));
    ASSERT_EQ(r16.size(), 2 * f32.size()) << what;
    const test::DecodedPng png = test::decodePng(e2e::readFile(dir.path("h.png")));
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.bit_depth, 16);
    EXPECT_EQ(png.colour_type, 0);
    ASSERT_EQ(png.pixels.size(), 2 * f32.size());
    std::size_t misquantised = 0, badR16 = 0, badPng = 0, offStep = 0;
    for (std::size_t i = 0; i < f32.size(); ++i) {
      misquantised += quantiseHeight(f32[i]) != indices.pixels[i];
      const std::uint16_t code = heightCode(f32[i]);
      badR16 += (static_cast<unsigned char>(r16[2 * i]) | static_cast<unsigned char>(r16[2 * i + 1]) << 8) != code;
      badPng += (png.pixels[2 * i] << 8 | png.pixels[2 * i + 1]) != code;
      // The documented mapping, to the nearest step of 1/16.
      if (!std::isnan(f32[i])) offStep += std::abs(code / 16.0 - 2048.0 - f32[i]) > 1.0 / 32;
    }
    EXPECT_EQ(misquantised, 0u) << what;
    EXPECT_EQ(badR16, 0u) << what;
    EXPECT_EQ(badPng, 0u) << what;
    EXPECT_EQ(offStep, 0u) << what;
  }
  const std::string png = e2e::readFile(dir.path("h.png"));
  EXPECT_NE(png.find("height = code / 16 - 2048"), std::string::npos);
  EXPECT_EQ(test::chunkLayout(test::pngChunks(png)).rfind("IHDR tEXt", 0), 0u);
}

// The origin under the logarithmic spiral has no height: NaN in .f32 and
// the TIFF, code 32768 (height 0) in the 16-bit files.
TEST(ExportHeightmap, TheSampleWithoutAHeight) {
  e2e::ScratchDir dir;
  ASSERT_EQ(runExport({"heightmap", dir.path("o.f32"), "0", "0", "64", "8"}).exitStatus, 0);
  ASSERT_EQ(runExport({"heightmap", dir.path("o.r16"), "0", "0", "64", "8"}).exitStatus, 0);
  ASSERT_EQ(runExport({"heightmap", dir.path("l.f32"), "0", "0", "64", "8", "--spiral", "lin"}).exitStatus, 0);
  const std::vector<float> f32 = floatsOf(e2e::readFile(dir.path("o.f32")));
  ASSERT_EQ(f32.size(), 64u);
  EXPECT_TRUE(std::isnan(f32[0]));
  for (std::size_t i = 1; i < f32.size(); ++i) EXPECT_FALSE(std::isnan(f32[i])) << i;
  const std::string r16 = e2e::readFile(dir.path("o.r16"));
  EXPECT_EQ(static_cast<unsigned char>(r16[0]) | static_cast<unsigned char>(r16[1]) << 8, 32768);
  EXPECT_FALSE(std::isnan(floatsOf(e2e::readFile(dir.path("l.f32")))[0]));
}

std::string runTool(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

// GDAL (gdal-bin, installed by scripts/setup-tests.sh) reads the GeoTIFF:
// its size, a geotransform that centres each pixel on its sample, a local
// engineering system, nodata NaN, the compression, the 16-bit mapping, and
// every value bit for bit.
TEST(ExportHeightmap, GdalReadsTheGeoTiff) {
  e2e::ScratchDir dir;
  const std::string tif = dir.path("t.tif");
  // 300 samples: a partial tile at the right and the bottom; the origin inside.
  ASSERT_EQ(runExport({"heightmap", tif, "-96", "-192", "600", "300"}).exitStatus, 0);
  ASSERT_EQ(runExport({"heightmap", dir.path("t.f32"), "-96", "-192", "600", "300"}).exitStatus, 0);
  const std::string info = runTool("gdalinfo -json '" + tif + "' 2>&1");
  const auto has = [&](const std::string& text) {
    EXPECT_NE(info.find(text), std::string::npos) << text << " in\n" << info;
  };
  has("\"size\":[\n    300,\n    300\n  ]");
  // Step 2: pixel (c, r) is centred on (y, x) = (-192 + 2c, -96 + 2r).
  has("\"geoTransform\":[\n    -193.0,\n    2.0,\n    0.0,\n    -97.0,\n    0.0,\n    2.0\n  ]");
  has("ENGCRS");
  has("\"noDataValue\":\"NaN\"");
  has("\"COMPRESSION\":\"DEFLATE\"");
  has("\"PREDICTOR\":\"3\"");
  has("\"type\":\"Float32\"");
  has("\"block\":[\n        256,\n        256\n      ]");
  has("height = code / 16 - 2048");

  // Every value as GDAL decodes it, against .f32: ENVI is raw float32.
  runTool("gdal_translate -q -of ENVI '" + tif + "' '" + dir.path("g.bin") + "' 2>&1");
  const std::vector<float> gdal = floatsOf(e2e::readFile(dir.path("g.bin")));
  const std::vector<float> f32 = floatsOf(e2e::readFile(dir.path("t.f32")));
  EXPECT_EQ(bitDifferences(gdal, f32), 0u);
  // The origin: row 48, column 96.
  EXPECT_TRUE(std::isnan(gdal.at(48 * 300 + 96)));
  EXPECT_TRUE(runTool("gdallocationinfo -valonly -geoloc '" + tif + "' 0 0 2>&1").ends_with("nan\n"));
  // Plane (x, y) = (-96, 8) is geo (8, -96): row 0, column 100.
  const std::string value = runTool("gdallocationinfo -valonly -geoloc '" + tif + "' 8 -96 2>&1");
  EXPECT_NEAR(std::stod(value), f32.at(100), 1e-4) << value;
}

// Four neighbouring windows of width 1024 and 1025 samples with shared
// edges join exactly: each shares its border rows and columns with its
// neighbours, and together they are the plain window of step 1 over both.
TEST(ExportHeightmap, SharedEdgesJoinNeighboursExactly) {
  e2e::ScratchDir dir;
  std::vector<std::vector<float>> parts;
  for (const char* corner : {"0 0", "0 1024", "1024 0", "1024 1024"}) {
    std::istringstream words(corner);
    std::string x, y;
    words >> x >> y;
    const std::string out = dir.path("s" + x + "_" + y + ".f32");
    ASSERT_EQ(runExport({"heightmap", out, std::to_string(std::stoi(x) - 5000),
                         std::to_string(std::stoi(y) + 3000), "1024", "1025", "--shared-edges"})
                  .exitStatus,
              0);
    parts.push_back(floatsOf(e2e::readFile(out)));
    ASSERT_EQ(parts.back().size(), 1025u * 1025u);
  }
  const auto at = [&](int part, int r, int c) {
    return std::bit_cast<std::uint32_t>(parts[part][r * 1025 + c]);
  };
  std::size_t differing = 0;
  for (int i = 0; i < 1025; ++i) {
    differing += at(0, i, 1024) != at(1, i, 0);     // top-left | top-right
    differing += at(2, i, 1024) != at(3, i, 0);     // bottom-left | bottom-right
    differing += at(0, 1024, i) != at(2, 0, i);     // top-left over bottom-left
    differing += at(1, 1024, i) != at(3, 0, i);     // top-right over bottom-right
  }
  EXPECT_EQ(differing, 0u);
  // The samples are the plain window's of step 1, 2049 samples over 2049
  // units (every 64th row of it, and the middle and last).
  const Window whole{-5000.0f, 3000.0f, 2049.0f, 2049};
  std::vector<float> row(2049);
  std::size_t off = 0;
  for (int r = 0; r < 2049; r += 64) {
    renderHeights(whole, Region{static_cast<std::uint64_t>(r), 0, 1, 2049}, SpiralKind::Logarithmic,
                  RenderContext{}, row.data());
    for (int c = 0; c < 2049; ++c) {
      const int part = (r >= 1025 ? 2 : 0) + (c >= 1025 ? 1 : 0);
      off += at(part, r - (r >= 1025 ? 1024 : 0), c - (c >= 1025 ? 1024 : 0)) !=
             std::bit_cast<std::uint32_t>(row[c]);
    }
  }
  EXPECT_EQ(off, 0u);
}

// Standard output gets the same bytes as a file, for every format.
TEST(ExportHeightmap, DashWritesToStandardOutput) {
  e2e::ScratchDir dir;
  for (const char* format : {"png16", "r16", "f32", "tiff"}) {
    const std::string file = dir.path(std::string("f.") + format);
    ASSERT_EQ(runExport({"heightmap", file, "10", "20", "300", "40", "--format", format}).exitStatus, 0);
    const RunResult piped = runExport({"heightmap", "-", "10", "20", "300", "40", "--format", format});
    EXPECT_EQ(piped.exitStatus, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_TRUE(piped.out == e2e::readFile(file)) << format;
  }
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"f.png16", "f.r16", "f.f32", "f.tiff"}));
}

TEST(ExportHeightmap, BadInputIsRefusedWithStatusTwoAndNothingWritten) {
  e2e::ScratchDir dir;
  std::filesystem::create_directory(dir.path("d"));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string o = dir.path("o.f32");
  const Case cases[] = {
      {{dir.path("o.bmp"), "0", "0", "10", "8"}, "unknown format for '" + dir.path("o.bmp") + "'"},
      {{"-", "0", "0", "10", "8"}, "unknown format for '-'"},
      {{o, "0", "0", "10", "8", "--format", "bmp"}, "unknown format 'bmp'"},
      {{o, "0", "0", "10", "0"}, "SIZE needs a whole number from 1 to 65535, not '0'"},
      {{o, "0", "0", "10", "65536"}, "SIZE needs a whole number from 1 to 65535, not '65536'"},
      {{o, "nan", "0", "10", "8"}, "XMIN needs a finite number, not 'nan'"},
      {{o, "0", "inf", "10", "8"}, "YMIN needs a finite number, not 'inf'"},
      {{o, "0", "0", "1e39", "8"}, "WIDTH needs a finite number, not '1e39'"},
      {{o, "3e38", "0", "3e38", "8"}, "the window's far edges"},
      {{o, "0", "0", "10", "8", "--frob"}, "unknown option '--frob'"},
      {{o, "0", "0", "10", "8", "--spiral", "spin"}, "--spiral needs log or lin, not 'spin'"},
      {{o, "0", "0", "10", "1", "--shared-edges"}, "--shared-edges needs a SIZE of at least 2"},
      {{o, "0", "0", "10"}, "heightmap needs OUT XMIN YMIN WIDTH SIZE, 4 arguments given"},
      {{dir.path("d"), "0", "0", "10", "8", "--format", "f32"}, "'" + dir.path("d") + "' is a directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"heightmap"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = runExport(args);
    EXPECT_EQ(run.exitStatus, 2) << c.message;
    EXPECT_EQ(run.err.rfind("terragram-export: " + c.message, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Try 'terragram-export heightmap --help'."), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"d"}));
}

}  // namespace
}  // namespace terragram::exporter
