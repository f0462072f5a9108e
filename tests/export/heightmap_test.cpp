// terragram-export heightmap as a user runs it: every format against the
// engine's shaped heights and the map command's indices, GDAL reading the
// GeoTIFF, neighbouring shared-edge windows, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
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

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>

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

// Every value of a GeoTIFF (or its overview `ovr`) as GDAL decodes it:
// ENVI is raw float32.
std::vector<float> gdalHeights(const std::string& tif, const std::string& options = "") {
  std::string bin = tif + options + ".bin";
  std::replace(bin.begin(), bin.end(), ' ', '_');
  runTool("gdal_translate -q " + options + " -of ENVI '" + tif + "' '" + bin + "' 2>&1");
  return floatsOf(e2e::readFile(bin));
}

// GDAL (gdal-bin, installed by scripts/setup-tests.sh) reads the GeoTIFF:
// its size, a north-up geotransform that centres each pixel on its sample,
// a local engineering system in the plane's unit (never metres), nodata NaN,
// the compression, the 16-bit mapping, and every value bit for bit.
TEST(ExportHeightmap, GdalReadsTheGeoTiff) {
  e2e::ScratchDir dir;
  const std::string tif = dir.path("t.tif");
  // 300 samples: a partial tile at the right and the bottom; the origin inside.
  ASSERT_EQ(runExport({"heightmap", tif, "-96", "-192", "600", "300"}).exitStatus, 0);
  ASSERT_EQ(runExport({"heightmap", dir.path("t.f32"), "-96", "-192", "600", "300"}).exitStatus, 0);
  const std::string info = runTool("gdalinfo -json '" + tif + "' 2>/dev/null");
  const auto has = [&](const std::string& text) {
    EXPECT_NE(info.find(text), std::string::npos) << text << " in\n" << info;
  };
  has("\"size\":[\n    300,\n    300\n  ]");
  // Step 2: pixel (c, r) is centred on (easting, northing) = (y, -x) =
  // (-192 + 2c, 96 - 2r): a negative pixel height.
  has("\"geoTransform\":[\n    -193.0,\n    2.0,\n    0.0,\n    97.0,\n    0.0,\n    -2.0\n  ]");
  has("ENGCRS[\\\"terragram plane (easting y, northing -x; unit: plane unit, not metres)\\\"");
  has("LENGTHUNIT[\\\"unknown\\\",1]");
  EXPECT_EQ(info.find("LENGTHUNIT[\\\"metre"), std::string::npos) << info;
  has("\"LENGTH_UNIT\":\"the plane's unit, with no size in metres\"");
  has("\"noDataValue\":\"NaN\"");
  has("\"COMPRESSION\":\"DEFLATE\"");
  has("\"PREDICTOR\":\"3\"");
  has("\"type\":\"Float32\"");
  has("\"block\":[\n        256,\n        256\n      ]");
  has("height = code / 16 - 2048");
  // Small: no overviews.
  EXPECT_EQ(info.find("overviews"), std::string::npos);

  // Every value as GDAL decodes it, against .f32.
  const std::vector<float> gdal = gdalHeights(tif);
  const std::vector<float> f32 = floatsOf(e2e::readFile(dir.path("t.f32")));
  EXPECT_EQ(bitDifferences(gdal, f32), 0u);
  // The origin: row 48, column 96.
  EXPECT_TRUE(std::isnan(gdal.at(48 * 300 + 96)));
  EXPECT_TRUE(runTool("gdallocationinfo -valonly -geoloc '" + tif + "' 0 0 2>&1").ends_with("nan\n"));
  // Plane (x, y) = (-96, 8) is geo (8, 96): row 0, column 100.
  const std::string value = runTool("gdallocationinfo -valonly -geoloc '" + tif + "' 8 96 2>&1");
  EXPECT_EQ(std::stof(value), f32.at(100)) << value;
}

bool sameHeight(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

// A GIS shows the GeoTIFF as the map's PNG looks: gdalwarp to a north-up
// grid moves no pixel, GDAL's pixel (r, c) is the .f32 sample (r, c), the
// map command's index at (r, c) quantises from it, and the plane's point
// (x, y) is found at (easting y, northing -x).
TEST(ExportHeightmap, GeoTiffIsNorthUpAsTheMapPng) {
  struct Case {
    std::string word, xmin, ymin, width, size;
  };
  const Case cases[] = {
      {"m", "-40", "-70", "100", "50"},    // the origin inside, off the centre
      {"ma", "12.5", "-3", "37", "41"},     // the linear spiral, fractional corners
      {"m", "-100", "-100", "200", "64"},   // the spiral's centre in the middle
  };
  e2e::ScratchDir dir;
  int n = 0;
  for (const Case& k : cases) {
    const std::string what = k.word + " " + k.xmin + " " + k.ymin + " " + k.width + " " + k.size;
    const std::string warpedBin = dir.path("w" + std::to_string(n++) + ".bin");
    std::vector<std::string> args = {"heightmap", dir.path("n.tif"), k.xmin, k.ymin, k.width, k.size};
    if (k.word.back() == 'a') args.insert(args.end(), {"--spiral", "lin"});
    ASSERT_EQ(runExport(args).exitStatus, 0) << what;
    args[1] = dir.path("n.f32");
    ASSERT_EQ(runExport(args).exitStatus, 0) << what;
    const std::vector<float> f32 = floatsOf(e2e::readFile(dir.path("n.f32")));
    const std::size_t size = std::stoul(k.size);
    ASSERT_EQ(f32.size(), size * size) << what;

    runTool("gdalwarp -q -of ENVI '" + dir.path("n.tif") + "' '" + warpedBin + "' 2>&1");
    const std::vector<float> warped = floatsOf(e2e::readFile(warpedBin));
    ASSERT_EQ(warped.size(), f32.size()) << what;
    std::size_t moved = 0;
    for (std::size_t i = 0; i < f32.size(); ++i) moved += !sameHeight(warped[i], f32[i]);
    EXPECT_EQ(moved, 0u) << what;

    const RunResult map = e2e::runTerragram({"-q", k.word + " - " + k.xmin + " " + k.ymin + " " +
                                                       k.width + " " + k.size});
    ASSERT_EQ(map.exitStatus, 0) << map.err;
    const e2e::DecodedPng indices = e2e::decodePng(map.out);
    ASSERT_EQ(indices.pixels.size(), f32.size()) << what;
    const float step = std::stof(k.width) / static_cast<float>(size);
    for (const std::size_t r : {std::size_t{0}, std::size_t{3}, size / 2, size - 1}) {
      for (const std::size_t c : {std::size_t{0}, std::size_t{7}, size - 2}) {
        const std::string at = what + " at row " + std::to_string(r) + ", column " + std::to_string(c);
        const float expected = f32[r * size + c];
        const std::string pixel = runTool("gdallocationinfo -valonly '" + dir.path("n.tif") + "' " +
                                          std::to_string(c) + " " + std::to_string(r) + " 2>&1");
        const float value = pixel == "nan\n" ? std::nanf("") : std::stof(pixel);
        EXPECT_TRUE(sameHeight(value, expected)) << at << ": " << pixel;
        EXPECT_EQ(quantiseHeight(value), indices.pixels[r * size + c]) << at;
        // The sample's plane point (x, y) at (easting y, northing -x).
        const double x = std::stod(k.xmin) + static_cast<double>(r) * step;
        const double y = std::stod(k.ymin) + static_cast<double>(c) * step;
        char where[96];
        std::snprintf(where, sizeof where, "%.9g %.9g", y, -x);
        const std::string geo = runTool("gdallocationinfo -valonly -geoloc '" + dir.path("n.tif") +
                                        "' " + where + " 2>&1");
        EXPECT_EQ(geo, pixel) << at << " geo " << where;
      }
    }
  }
}

// gdal_translate -of COG keeps the pixels, the north-up grid, and the words
// that name the plane's unit (the CRS's name and the LENGTH_UNIT item);
// GDAL's writer itself records the unknown unit as metre, as the
// documentation says.
TEST(ExportHeightmap, CloudOptimizedCopyKeepsGridPixelsAndUnitName) {
  e2e::ScratchDir dir;
  ASSERT_EQ(runExport({"heightmap", dir.path("t.tif"), "-96", "-192", "600", "300"}).exitStatus, 0);
  runTool("gdal_translate -q -of COG -co COMPRESS=DEFLATE -co PREDICTOR=YES '" + dir.path("t.tif") +
          "' '" + dir.path("c.tif") + "' 2>&1");
  const std::string info = runTool("gdalinfo -json '" + dir.path("c.tif") + "' 2>/dev/null");
  for (const std::string& text :
       {std::string("\"LAYOUT\":\"COG\""),
        std::string("\"geoTransform\":[\n    -193.0,\n    2.0,\n    0.0,\n    97.0,\n    0.0,\n    -2.0\n  ]"),
        std::string("ENGCRS[\\\"terragram plane (easting y, northing -x; unit: plane unit, not metres)\\\""),
        std::string("\"LENGTH_UNIT\":\"the plane's unit, with no size in metres\""),
        std::string("\"AXES\":\"easting = the plane's y")}) {
    EXPECT_NE(info.find(text), std::string::npos) << text << " in\n" << info;
  }
  EXPECT_EQ(bitDifferences(gdalHeights(dir.path("c.tif")), gdalHeights(dir.path("t.tif"))), 0u);
}

// Over 1024 samples a side the GeoTIFF carries overviews down to one tile,
// each sample the mean of the (up to 2 x 2) samples with a height below it.
TEST(ExportHeightmap, LargeGeoTiffHasOverviews) {
  e2e::ScratchDir dir;
  // 1031: odd sizes at every level (516, 258, 129), the origin inside.
  ASSERT_EQ(runExport({"heightmap", dir.path("b.tif"), "-500", "-300", "1031", "1031"}).exitStatus, 0);
  ASSERT_EQ(runExport({"heightmap", dir.path("b.f32"), "-500", "-300", "1031", "1031"}).exitStatus, 0);
  const std::string info = runTool("gdalinfo -json '" + dir.path("b.tif") + "' 2>/dev/null");
  EXPECT_NE(info.find("\"overviews\":[\n        {\n          \"size\":[\n            516,\n            516\n"
                      "          ]\n        },\n        {\n          \"size\":[\n            258,\n"
                      "            258\n          ]\n        },\n        {\n          \"size\":[\n"
                      "            129,\n            129\n          ]\n        }\n      ]"),
            std::string::npos)
      << info;
  std::vector<float> level = floatsOf(e2e::readFile(dir.path("b.f32")));
  std::size_t from = 1031;
  for (int ovr = 0; ovr < 3; ++ovr) {
    const std::size_t to = (from + 1) / 2;
    std::vector<float> expected(to * to);
    for (std::size_t r = 0; r < to; ++r) {
      for (std::size_t c = 0; c < to; ++c) {
        float sum = 0;
        int count = 0;
        for (std::size_t rr = 2 * r; rr < std::min(2 * r + 2, from); ++rr) {
          for (std::size_t cc = 2 * c; cc < std::min(2 * c + 2, from); ++cc) {
            if (std::isnan(level[rr * from + cc])) continue;
            sum += level[rr * from + cc];
            ++count;
          }
        }
        expected[r * to + c] = count == 0 ? std::nanf("") : sum / static_cast<float>(count);
      }
    }
    const std::vector<float> got = gdalHeights(dir.path("b.tif"), "-ovr " + std::to_string(ovr));
    ASSERT_EQ(got.size(), expected.size()) << ovr;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < got.size(); ++i) differing += !sameHeight(got[i], expected[i]);
    EXPECT_EQ(differing, 0u) << "overview " << ovr;
    level = expected;
    from = to;
  }
  // The full image is still every height bit for bit.
  EXPECT_EQ(bitDifferences(gdalHeights(dir.path("b.tif")), floatsOf(e2e::readFile(dir.path("b.f32")))),
            0u);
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

// A float's shortest decimal that reads back as itself.
std::string shortestFloat(float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

std::vector<std::uint16_t> codesOf(const std::string& r16) {
  std::vector<std::uint16_t> codes(r16.size() / 2);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    codes[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(r16[2 * i]) |
                                          static_cast<unsigned char>(r16[2 * i + 1]) << 8);
  }
  return codes;
}

struct Stats {
  std::string lowest, highest, range;  // the three lines' values
};

Stats statsOf(const std::string& text) {
  std::istringstream lines(text);
  Stats s;
  std::string key, low, high;
  lines >> key >> s.lowest;
  EXPECT_EQ(key, "lowest") << text;
  lines >> key >> s.highest;
  EXPECT_EQ(key, "highest") << text;
  lines >> key >> low >> high;
  EXPECT_EQ(key, "--range") << text;
  s.range = low + " " + high;
  EXPECT_TRUE(lines >> std::ws && lines.eof()) << text;
  return s;
}

// The lowest and highest height of .f32, the sample without a height left out.
std::pair<float, float> extremes(const std::vector<float>& heights) {
  float low = INFINITY, high = -INFINITY;
  for (float h : heights) {
    if (std::isnan(h)) continue;
    low = std::min(low, h);
    high = std::max(high, h);
  }
  return {low, high};
}

// --stats prints what .f32 holds: its lowest and highest height, and the
// range between them; alone it writes nothing, with OUT it writes the file
// too (and prints to standard error when the file goes to standard output).
TEST(ExportHeightmap, StatsAgreeWithTheF32Export) {
  struct Case {
    std::vector<std::string> window;
  };
  const Case cases[] = {
      {{"-40", "-70", "100", "50"}},                           // the origin (NaN) inside
      {{"12.5", "-3", "37", "41", "--spiral", "lin"}},
      {{"4096", "-8192", "1024", "33", "--shared-edges"}},
  };
  e2e::ScratchDir dir;
  for (const Case& k : cases) {
    std::string what;
    for (const std::string& w : k.window) what += w + " ";
    std::vector<std::string> args = {"heightmap", dir.path("s.f32")};
    args.insert(args.end(), k.window.begin(), k.window.end());
    ASSERT_EQ(runExport(args).exitStatus, 0) << what;
    const auto [low, high] = extremes(floatsOf(e2e::readFile(dir.path("s.f32"))));
    ASSERT_LT(low, high) << what;

    std::vector<std::string> alone = {"heightmap", "--stats"};
    alone.insert(alone.end(), k.window.begin(), k.window.end());
    const RunResult printed = runExport(alone);
    ASSERT_EQ(printed.exitStatus, 0) << printed.err;
    const Stats stats = statsOf(printed.out);
    EXPECT_EQ(std::stof(stats.lowest), low) << what << printed.out;
    EXPECT_EQ(std::stof(stats.highest), high) << what << printed.out;
    EXPECT_EQ(stats.range, stats.lowest + " " + stats.highest) << what;

    args[1] = dir.path("t.r16");
    args.push_back("--stats");
    const RunResult written = runExport(args);
    ASSERT_EQ(written.exitStatus, 0) << written.err;
    EXPECT_EQ(written.out, printed.out) << what;
    args[1] = "-";
    args.insert(args.end(), {"--format", "r16"});
    const RunResult piped = runExport(args);
    ASSERT_EQ(piped.exitStatus, 0) << piped.err;
    EXPECT_TRUE(piped.out == e2e::readFile(dir.path("t.r16"))) << what;
    EXPECT_EQ(piped.err, printed.out) << what;

    // Its range line, pasted, uses the codes from 0 to 65535.
    args[1] = dir.path("p.r16");
    args.resize(args.size() - 3);
    args.insert(args.end(), {"--range", stats.lowest, stats.highest});
    ASSERT_EQ(runExport(args).exitStatus, 0) << what;
    const std::vector<std::uint16_t> codes = codesOf(e2e::readFile(dir.path("p.r16")));
    EXPECT_EQ(*std::min_element(codes.begin(), codes.end()), 0) << what;
    EXPECT_EQ(*std::max_element(codes.begin(), codes.end()), 65535) << what;
  }
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"s.f32", "t.r16", "p.r16"}));
}

// A 4 x 4 set of tiles with shared edges and one range (from the tiles'
// --stats) joins without a step: every border sample has one code in both
// tiles; each code decodes to its .f32 height within half a code; the
// 16-bit PNG holds the same codes and states the mapping.
TEST(ExportHeightmap, OneRangeKeepsATileSetSeamless) {
  e2e::ScratchDir dir;
  constexpr int kTiles = 4, kSize = 65;
  const auto window = [](int i, int j) {
    return std::vector<std::string>{std::to_string(-2048 + 64 * i), std::to_string(1024 + 64 * j),
                                    "64", std::to_string(kSize), "--shared-edges"};
  };
  float low = INFINITY, high = -INFINITY;
  for (int i = 0; i < kTiles; ++i) {
    for (int j = 0; j < kTiles; ++j) {
      std::vector<std::string> args = {"heightmap", "--stats"};
      const std::vector<std::string> w = window(i, j);
      args.insert(args.end(), w.begin(), w.end());
      const RunResult run = runExport(args);
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      const Stats stats = statsOf(run.out);
      low = std::min(low, std::stof(stats.lowest));
      high = std::max(high, std::stof(stats.highest));
    }
  }
  const std::string lowText = shortestFloat(std::floor(low)), highText = shortestFloat(std::ceil(high));
  std::vector<std::vector<std::uint16_t>> codes(kTiles * kTiles);
  std::uint16_t fewest = 65535, most = 0;
  std::size_t offByMore = 0;
  for (int i = 0; i < kTiles; ++i) {
    for (int j = 0; j < kTiles; ++j) {
      std::vector<std::string> args = {"heightmap", dir.path("t.r16")};
      const std::vector<std::string> w = window(i, j);
      args.insert(args.end(), w.begin(), w.end());
      args.insert(args.end(), {"--range", lowText, highText});
      const RunResult run = runExport(args);
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      // The note states the mapping to decode with.
      EXPECT_EQ(run.err.rfind("terragram-export: " + dir.path("t.r16") + ": height = " +
                                  shortestFloat(std::floor(low)) + " + code * ",
                              0),
                0u)
          << run.err;
      codes[i * kTiles + j] = codesOf(e2e::readFile(dir.path("t.r16")));
      args[1] = dir.path("t.f32");
      args.resize(args.size() - 3);
      ASSERT_EQ(runExport(args).exitStatus, 0);
      const std::vector<float> f32 = floatsOf(e2e::readFile(dir.path("t.f32")));
      ASSERT_EQ(codes[i * kTiles + j].size(), f32.size());
      const double lo = std::floor(low), span = std::ceil(high) - lo;
      for (std::size_t k = 0; k < f32.size(); ++k) {
        const std::uint16_t code = codes[i * kTiles + j][k];
        fewest = std::min(fewest, code);
        most = std::max(most, code);
        offByMore += std::abs(lo + code * span / 65535 - f32[k]) > span / 65535 / 2 * 1.0001;
      }
    }
  }
  EXPECT_EQ(offByMore, 0u);
  // The range is used: the lowest and highest heights lie near its ends.
  EXPECT_LT(fewest, 65535 / 100);
  EXPECT_GT(most, 65535 - 65535 / 100);
  std::size_t differing = 0;
  const auto at = [&](int i, int j, int r, int c) { return codes[i * kTiles + j][r * kSize + c]; };
  for (int i = 0; i < kTiles; ++i) {
    for (int j = 0; j < kTiles; ++j) {
      for (int k = 0; k < kSize; ++k) {
        if (j + 1 < kTiles) differing += at(i, j, k, kSize - 1) != at(i, j + 1, k, 0);
        if (i + 1 < kTiles) differing += at(i, j, kSize - 1, k) != at(i + 1, j, 0, k);
      }
    }
  }
  EXPECT_EQ(differing, 0u);

  // The PNG of the last tile: the same codes, big-endian, and the mapping.
  std::vector<std::string> args = {"heightmap", dir.path("t.png")};
  const std::vector<std::string> w = window(kTiles - 1, kTiles - 1);
  args.insert(args.end(), w.begin(), w.end());
  args.insert(args.end(), {"--range", lowText, highText});
  ASSERT_EQ(runExport(args).exitStatus, 0);
  const std::string pngBytes = e2e::readFile(dir.path("t.png"));
  const test::DecodedPng png = test::decodePng(pngBytes);
  ASSERT_TRUE(png.ok) << png.error;
  std::size_t badPng = 0;
  for (std::size_t k = 0; k < codes.back().size(); ++k) {
    badPng += (png.pixels[2 * k] << 8 | png.pixels[2 * k + 1]) != codes.back()[k];
  }
  EXPECT_EQ(badPng, 0u);
  const std::string mapping = "height = " + lowText + " + code * " +
                              shortestFloat(std::ceil(high) - std::floor(low)) + " / 65535";
  EXPECT_NE(pngBytes.find(mapping), std::string::npos) << mapping;
}

// A height outside the range is an error naming the window and the first
// such sample (status 2, no file left); --clip writes it as code 0 or 65535.
TEST(ExportHeightmap, HeightsOutsideTheRangeFailOrClip) {
  e2e::ScratchDir dir;
  const std::vector<std::string> window = {"-40", "-70", "100", "50"};
  std::vector<std::string> args = {"heightmap", dir.path("h.f32")};
  args.insert(args.end(), window.begin(), window.end());
  ASSERT_EQ(runExport(args).exitStatus, 0);
  const std::vector<float> f32 = floatsOf(e2e::readFile(dir.path("h.f32")));
  const auto [low, high] = extremes(f32);
  struct Case {
    float rangeLow, rangeHigh;
  };
  // Cutting off the top, the bottom, and both.
  const Case cases[] = {{low, std::floor((low + high) / 2)},
                        {std::ceil((low + high) / 2), high},
                        {std::ceil(low + 1), std::floor(high - 1)}};
  for (const Case& k : cases) {
    const std::string lowText = shortestFloat(k.rangeLow);
    const std::string highText = shortestFloat(k.rangeHigh);
    std::size_t first = 0;
    while (std::isnan(f32[first]) || (f32[first] >= k.rangeLow && f32[first] <= k.rangeHigh)) ++first;
    for (const char* name : {"o.r16", "o.png"}) {
      args = {"heightmap", dir.path(name)};
      args.insert(args.end(), window.begin(), window.end());
      args.insert(args.end(), {"--range", lowText, highText});
      const RunResult refused = runExport(args);
      EXPECT_EQ(refused.exitStatus, 2) << name;
      EXPECT_EQ(refused.err.rfind("terragram-export: the window -40 -70 100 50 has at row " +
                                      std::to_string(first / 50) + ", column " +
                                      std::to_string(first % 50) + " the height " +
                                      shortestFloat(f32[first]) + ", outside --range " +
                                      lowText + " " + highText + ": widen the range or give --clip\n",
                                  0),
                0u)
          << refused.err;
      EXPECT_EQ(dir.entries(), (std::set<std::string>{"h.f32"})) << name;
    }
    args = {"heightmap", dir.path("c.r16")};
    args.insert(args.end(), window.begin(), window.end());
    args.insert(args.end(), {"--range", lowText, highText, "--clip"});
    ASSERT_EQ(runExport(args).exitStatus, 0);
    const std::vector<std::uint16_t> codes = codesOf(e2e::readFile(dir.path("c.r16")));
    std::size_t wrong = 0;
    const double span = static_cast<double>(k.rangeHigh) - k.rangeLow;
    for (std::size_t i = 0; i < f32.size(); ++i) {
      const double h = std::isnan(f32[i]) ? 0.0 : f32[i];
      const double code = std::clamp(std::floor((h - k.rangeLow) / span * 65535 + 0.5), 0.0, 65535.0);
      wrong += codes[i] != code;
    }
    EXPECT_EQ(wrong, 0u);
    std::filesystem::remove(dir.path("c.r16"));
  }
}

// The EXR, read through the OpenEXR library: one FLOAT channel "Y", ZIP
// compression, scan lines from the top, and every height equal to .f32 bit
// for bit, the missing height included.
TEST(ExportHeightmap, ExrEqualsF32BitForBit) {
  struct Case {
    std::vector<std::string> window;
  };
  const Case cases[] = {
      {{"-40", "-70", "100", "50"}},
      {{"12.5", "-3", "37", "41", "--spiral", "lin"}},
      {{"0", "0", "64", "300", "--shared-edges"}},  // several ZIP blocks, an odd last one
  };
  e2e::ScratchDir dir;
  for (const Case& k : cases) {
    std::string what;
    for (const std::string& w : k.window) what += w + " ";
    std::vector<std::string> args = {"heightmap", dir.path("h.exr")};
    args.insert(args.end(), k.window.begin(), k.window.end());
    ASSERT_EQ(runExport(args).exitStatus, 0) << what;
    args[1] = dir.path("h.f32");
    ASSERT_EQ(runExport(args).exitStatus, 0) << what;
    const std::vector<float> f32 = floatsOf(e2e::readFile(dir.path("h.f32")));

    Imf::InputFile file(dir.path("h.exr").c_str());
    const Imf::Header& header = file.header();
    std::vector<std::string> channels;
    for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
      channels.push_back(c.name());
      EXPECT_EQ(c.channel().type, Imf::FLOAT) << what;
    }
    EXPECT_EQ(channels, std::vector<std::string>{"Y"}) << what;
    EXPECT_EQ(header.compression(), Imf::ZIP_COMPRESSION) << what;
    EXPECT_EQ(header.lineOrder(), Imf::INCREASING_Y) << what;
    const Imath::Box2i data = header.dataWindow();
    const auto width = static_cast<std::size_t>(data.max.x - data.min.x + 1);
    const auto height = static_cast<std::size_t>(data.max.y - data.min.y + 1);
    EXPECT_EQ(data.min.x, 0);
    EXPECT_EQ(data.min.y, 0);
    ASSERT_EQ(width * height, f32.size()) << what;
    std::vector<float> read(f32.size(), 12345.0f);
    Imf::FrameBuffer frame;
    frame.insert("Y", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(read.data()), sizeof(float),
                                 width * sizeof(float)));
    file.setFrameBuffer(frame);
    file.readPixels(data.min.y, data.max.y);
    EXPECT_EQ(bitDifferences(read, f32), 0u) << what;
  }
}

// The commands of docs/export.md's heightmap sections (its indented blocks),
// run as written from a clone's top folder: each succeeds, what the guide
// says they print is what they print, and its engine numbers follow from
// the range it uses.
TEST(ExportHeightmap, GuideCommandsWorkAsWritten) {
  std::ifstream in(std::string(TERRAGRAM_SOURCE_DIR) + "/docs/export.md");
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string doc = whole.str();
  const std::size_t from = doc.find("\n## Heightmaps\n");
  const std::size_t to = doc.find("\n## Tile pyramids\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  ASSERT_NE(doc.find("\n## Into a game engine\n", from), std::string::npos);
  const std::string section = doc.substr(from, to - from);
  std::vector<std::string> blocks;
  std::istringstream lines(section);
  std::string line;
  bool inBlock = false;
  while (std::getline(lines, line)) {
    const bool code = line.rfind("    ", 0) == 0;
    if (code && !inBlock) blocks.emplace_back();
    if (code) blocks.back() += line.substr(4) + "\n";
    inBlock = code;
  }
  ASSERT_GE(blocks.size(), 6u);

  e2e::ScratchDir dir;
  const std::filesystem::path binary(TERRAGRAM_EXPORT_BINARY);
  std::filesystem::create_directory_symlink(binary.parent_path(), dir.path("build"));
  std::string stderrOfRange;
  int statsBlocks = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::string script = dir.path("block" + std::to_string(i) + ".sh");
    dir.write("block" + std::to_string(i) + ".sh",
              "set -eu -o pipefail\ncd '" + dir.path("") + "'\n" + blocks[i]);
    const std::string err = dir.path("block" + std::to_string(i) + ".err");
    const std::string out = runTool("bash '" + script + "' 2>'" + err + "'");
    // The --stats block prints what the guide quotes.
    if (blocks[i].find("--stats") != std::string::npos) {
      ++statsBlocks;
      ASSERT_FALSE(out.empty()) << blocks[i];
      EXPECT_NE(section.find("`" + out.substr(0, out.size() - 1) + "`"), std::string::npos)
          << blocks[i] << "printed " << out;
    }
    if (blocks[i].find("--range -128 512") != std::string::npos) stderrOfRange = e2e::readFile(err);
  }
  EXPECT_EQ(statsBlocks, 1);
  for (const char* file : {"h.png", "tile_0_0.png", "tile_1024_1024.png", "dem.tif", "dem-cog.tif",
                           "tile_0_0.r16", "tile_1024_0.r16", "tile_0_0.exr"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path(file))) << file;
  }
  // The note the guide quotes, once per tile.
  const std::string note = "height = -128 + code * 640 / 65535";
  EXPECT_NE(section.find("`" + note + "`"), std::string::npos);
  std::size_t notes = 0;
  for (std::size_t at = stderrOfRange.find(note); at != std::string::npos;
       at = stderrOfRange.find(note, at + 1)) {
    ++notes;
  }
  EXPECT_EQ(notes, 4u) << stderrOfRange;
  // Unreal's scale and base for LOW -128, HIGH 512 and 100 cm a unit.
  char scale[32], base[32];
  std::snprintf(scale, sizeof scale, "%.4f", 128.0 * 640 * 100 / 65535);
  std::snprintf(base, sizeof base, "%.2f", (-128 + 32768.0 * 640 / 65535) * 100);
  EXPECT_NE(section.find(std::string("Scale Z = 128 (HIGH - LOW) s / 65535 = ") + scale), std::string::npos)
      << scale;
  EXPECT_NE(section.find(std::string("= ") + base + " cm at s = 100"), std::string::npos) << base;
  EXPECT_NE(section.find("Terrain Height HIGH - LOW = 640 s"), std::string::npos);
}

// Standard output gets the same bytes as a file, for every format.
TEST(ExportHeightmap, DashWritesToStandardOutput) {
  e2e::ScratchDir dir;
  for (const char* format : {"png16", "r16", "f32", "tiff", "exr"}) {
    const std::string file = dir.path(std::string("f.") + format);
    ASSERT_EQ(runExport({"heightmap", file, "10", "20", "300", "40", "--format", format}).exitStatus, 0);
    const RunResult piped = runExport({"heightmap", "-", "10", "20", "300", "40", "--format", format});
    EXPECT_EQ(piped.exitStatus, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_TRUE(piped.out == e2e::readFile(file)) << format;
  }
  EXPECT_EQ(dir.entries(), (std::set<std::string>{"f.png16", "f.r16", "f.f32", "f.tiff", "f.exr"}));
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
      {{o, "0", "0", "10", "8", "--range", "0", "100"}, "--range applies to png16 and r16, not f32"},
      {{dir.path("o.exr"), "0", "0", "10", "8", "--range", "0", "100"},
       "--range applies to png16 and r16, not exr"},
      {{dir.path("o.r16"), "0", "0", "10", "8", "--range", "5", "5"}, "--range needs LOW below HIGH, not 5 5"},
      {{dir.path("o.r16"), "0", "0", "10", "8", "--range", "9", "-9"}, "--range needs LOW below HIGH, not 9 -9"},
      {{dir.path("o.r16"), "0", "0", "10", "8", "--range", "0", "inf"}, "--range HIGH needs a finite number, not 'inf'"},
      {{dir.path("o.r16"), "0", "0", "10", "8", "--range", "0"}, "option --range needs 2 values"},
      {{dir.path("o.r16"), "0", "0", "10", "8", "--range=0", "1"}, "option --range takes 2 values as separate words"},
      {{dir.path("o.r16"), "0", "0", "10", "8", "--clip"}, "--clip needs --range"},
      {{"0", "0", "10", "8", "--stats", "--format", "r16"}, "--stats without OUT writes no file"},
      {{"0", "0", "10", "--stats"}, "heightmap needs OUT XMIN YMIN WIDTH SIZE, 3 arguments given"},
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
