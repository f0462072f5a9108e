/*
 * Pins the printed colour table from four sides: the layout of its text, the values in it, the
 * copy kept in the source file, and the bytes that printColourTable returns. The tests share
 * printout(), which captures the text; lines() splits it for the layout checks and triples()
 * parses it back into numbers for comparison with cmap. The last test compares the returned bytes
 * with genColorMap, so printer, compiled table and generator have to agree.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "map/cmap.h"
#include "shell/colour_test.h"
#include "map/palette.h"

namespace terragram {
namespace {

std::string printout() {
  std::ostringstream out;
  printColourTable(out);
  return out.str();
}

// getline drops each newline, and a final newline adds no empty element, so the end of the text
// needs its own check.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

TEST(ColourTable, PrintoutShape) {
  const std::string text = printout();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto l = lines(text);
  // One header, 16 palettes of 5 lines each and the closing line: 1 + 16 * 5 + 1 = 82.
  ASSERT_EQ(l.size(), 82u);
  EXPECT_EQ(l.front(), "unsigned char cmap[16][256][3] = {");
  EXPECT_EQ(l.back(), "};");
  // Starts at 1 because the header is the one line that contains spaces.
  for (std::size_t i = 1; i < l.size(); ++i) {
    EXPECT_EQ(l[i].find(' '), std::string::npos) << "line " << i + 1;
  }
  for (int type = 0; type < 16; ++type) {
    const std::size_t first = 1 + 5 * type;
    EXPECT_EQ(l[first].rfind("{{", 0), 0u) << "palette " << type;
    for (std::size_t k = first + 1; k < first + 4; ++k) {
      EXPECT_EQ(l[k].rfind("{", 0), 0u) << "line " << k + 1;
      EXPECT_NE(l[k].rfind("{{", 0), 0u) << "line " << k + 1;
    }
    EXPECT_EQ(l[first + 4], "},") << "palette " << type;
    for (std::size_t k = first; k < first + 4; ++k) {
      // 64 entries, each closed by "},"
      std::size_t entries = 0;
      // Moving on by the two matched characters counts each closing once.
      for (std::size_t pos = 0; (pos = l[k].find("},", pos)) != std::string::npos; pos += 2) {
        ++entries;
      }
      EXPECT_EQ(entries, 64u) << "line " << k + 1;
      EXPECT_EQ(l[k].substr(l[k].size() - 2), "},") << "line " << k + 1;
    }
  }
  EXPECT_EQ(l[1].rfind("{{0,0,0},{1,1,1},", 0), 0u);
  // With 64 entries to a row, the second row starts at colour 64.
  EXPECT_EQ(l[2].rfind("{64,64,64},", 0), 0u);
  const std::string black_line = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "{0,0,0},";
    return s;
  }();
  for (int type = 7; type <= 14; ++type) {
    EXPECT_EQ(l[1 + 5 * type], "{" + black_line) << type;
    for (int k = 2; k <= 4; ++k) EXPECT_EQ(l[5 * type + k], black_line) << type;
  }
}

// Reads every {r,g,b} triple of the printout, in order.
std::vector<int> triples(const std::string& text) {
  std::vector<int> values;
  // Skips the header, whose own brace opens no triple.
  const std::size_t body = text.find('\n') + 1;
  for (std::size_t pos = body; pos < text.size(); ++pos) {
    // A brace followed by another opens a palette, not a colour.
    if (text[pos] != '{' || pos + 1 >= text.size() || text[pos + 1] == '{') continue;
    int r = -1, g = -1, b = -1;
    char c1 = 0, c2 = 0, close = 0;
    // 16 characters are enough: the longest triple, "255,255,255}", takes 12.
    std::istringstream in(text.substr(pos + 1, 16));
    in >> r >> c1 >> g >> c2 >> b >> close;
    // One malformed triple empties the result, so the caller's size check fails.
    if (!in || c1 != ',' || c2 != ',' || close != '}') return {};
    values.insert(values.end(), {r, g, b});
  }
  return values;
}

// The printout read as a table holds exactly the compiled table's bytes.
TEST(ColourTable, PrintoutIsTheBuiltInTable) {
  const std::vector<int> values = triples(printout());
  ASSERT_EQ(values.size(), 16u * 256u * 3u);
  std::size_t i = 0;
  for (int slot = 0; slot < 16; ++slot) {
    for (int x = 0; x < 256; ++x) {
      for (int c = 0; c < 3; ++c, ++i) {
        ASSERT_EQ(values[i], int{cmap[slot][x][c]}) << slot << "," << x << "," << c;
      }
    }
  }
}

// The table's source file holds the printout verbatim: regenerating it
// (scripts/regen-cmap.sh) would change nothing.
TEST(ColourTable, SourceIsThePrintout) {
  std::ifstream in(TERRAGRAM_SOURCE_DIR "/src/map/cmap.cpp");
  ASSERT_TRUE(in) << "cannot read src/map/cmap.cpp";
  std::ostringstream source;
  source << in.rdbuf();
  const std::string text = source.str();
  const std::string begin = "// BEGIN PRINTOUT\n";
  const std::size_t from = text.find(begin);
  const std::size_t to = text.find("// END PRINTOUT\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // EXPECT_TRUE keeps a mismatch from printing both long texts.
  EXPECT_TRUE(text.substr(from + begin.size(), to - from - begin.size()) == printout())
      << "src/map/cmap.cpp is stale: run scripts/regen-cmap.sh";
}

TEST(ColourTable, SwatchRowsArePalettes) {
  std::ostringstream sink;
  const std::vector<unsigned char> swatch = printColourTable(sink);
  ASSERT_EQ(swatch.size(), 16u * 256u * 3u);
  for (int type = 0; type < 16; ++type) {
    const png::palette p = genColorMap(type);
    for (int x = 0; x < 256; ++x) {
      // Three bytes per pixel, 256 pixels per palette: palette 1, colour 2 starts at byte (256 +
      // 2) * 3 = 774.
      const unsigned char* px = &swatch[(type * 256 + x) * 3];
      ASSERT_TRUE(px[0] == p[x].red && px[1] == p[x].green && px[2] == p[x].blue)
          << type << "," << x;
    }
  }
  EXPECT_EQ(swatch[0], 0);
  EXPECT_EQ(swatch[255 * 3], 255);
}

}  // namespace
}  // namespace terragram
