/*
 * Checks genColorMap from two sides: a table of exact colours at the band edges, and rules over
 * whole palettes such as size, blackness and where two of them differ. The table catches a band
 * that starts one index early or late, while the rules reach the indexes between its entries. Type
 * numbers without a palette of their own are valid input here and must give 256 black entries.
 */
#include "map/palette.h"

#include <gtest/gtest.h>

#include <climits>

namespace terragram {
namespace {

// One expected colour: palette number, index from 0 to 255, then red, green and blue. Neighbouring
// rows pin both sides of an edge, as in Natural, where 131 is still (0, 131, 201) and 132 is
// already (240, 240, 64).
struct Entry {
  int type;
  int index;
  int r, g, b;
};

// First and last colour of every band of every procedural palette, plus the
// single entries worth pinning.
const Entry entries[] = {
    {Greyscale, 0, 0, 0, 0},       {Greyscale, 255, 255, 255, 255},
    {Greyscale, 100, 100, 100, 100},
    // Natural
    {Natural, 0, 0, 0, 70},        {Natural, 3, 0, 1, 73},          {Natural, 100, 0, 85, 170},
    {Natural, 131, 0, 131, 201},   {Natural, 132, 240, 240, 64},    {Natural, 135, 240, 240, 64},
    {Natural, 136, 80, 212, 18},   {Natural, 199, 17, 149, 49},     {Natural, 200, 0, 148, 40},
    {Natural, 247, 0, 101, 87},    {Natural, 248, 184, 248, 224},   {Natural, 251, 187, 248, 227},
    {Natural, 252, 228, 240, 244}, {Natural, 255, 231, 243, 247},
    // Arctic
    {Arctic, 0, 0, 0, 77},         {Arctic, 148, 0, 0, 225},        {Arctic, 149, 0, 128, 255},
    {Arctic, 150, 255, 240, 44},   {Arctic, 154, 243, 240, 60},     {Arctic, 155, 39, 187, 249},
    {Arctic, 161, 33, 181, 255},   {Arctic, 162, 158, 160, 162},    {Arctic, 255, 251, 253, 255},
    // Alien
    {Alien, 0, 0, 0, 77},          {Alien, 148, 0, 0, 225},         {Alien, 149, 0, 128, 255},
    {Alien, 150, 255, 240, 44},    {Alien, 155, 240, 240, 64},      {Alien, 161, 222, 240, 88},
    {Alien, 162, 32, 180, 0},      {Alien, 181, 13, 161, 19},       {Alien, 182, 178, 180, 182},
    {Alien, 255, 251, 253, 255},
    // Weird
    {Weird, 0, 0, 0, 70},          {Weird, 131, 131, 0, 201},       {Weird, 132, 240, 240, 64},
    {Weird, 135, 240, 240, 64},    {Weird, 136, 212, 80, 18},       {Weird, 199, 149, 17, 49},
    {Weird, 200, 148, 0, 50},      {Weird, 239, 109, 0, 69},        {Weird, 240, 228, 216, 232},
    {Weird, 255, 243, 231, 247},
    // Two-tone
    {5, 0, 0, 0, 100},             {5, 131, 0, 0, 100},             {5, 132, 48, 180, 48},
    {5, 255, 48, 180, 48},
    // Contour
    {6, 0, 255, 255, 255},         {6, 1, 255, 255, 255},           {6, 2, 128, 128, 128},
    {6, 122, 128, 128, 128},       {6, 131, 255, 255, 255},         {6, 132, 64, 64, 64},
    {6, 135, 64, 64, 64},          {6, 136, 255, 255, 255},         {6, 144, 255, 255, 255},
    {6, 145, 192, 192, 192},       {6, 255, 192, 192, 192},
    // Hashed
    {15, 0, 177, 15, 22},          {15, 1, 10, 217, 174},           {15, 2, 46, 74, 54},
    {15, 3, 128, 255, 99},         {15, 255, 92, 37, 81},
};

TEST(GenColorMap, BandEdges) {
  for (const auto& e : entries) {
    const png::palette p = genColorMap(e.type);
    const png::color& c = p.at(e.index);
    // Converting to int makes a failure print numbers; the byte-sized channel would be printed as
    // a character.
    EXPECT_EQ(int{c.red}, e.r) << "type " << e.type << " index " << e.index;
    EXPECT_EQ(int{c.green}, e.g) << "type " << e.type << " index " << e.index;
    EXPECT_EQ(int{c.blue}, e.b) << "type " << e.type << " index " << e.index;
  }
}

// An empty palette also counts as black here, so the size has to be checked separately.
bool black(const png::palette& p) {
  for (const auto& c : p) {
    if (c.red || c.green || c.blue) return false;
  }
  return true;
}

TEST(GenColorMap, AlwaysTwoHundredFiftySixColours) {
  for (int type : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 10, 14, 15, 16, INT_MIN, INT_MAX}) {
    EXPECT_EQ(genColorMap(type).size(), 256u) << type;
  }
}

TEST(GenColorMap, BlackPalettes) {
  for (int type : {-1, 16, 17, INT_MIN, INT_MAX}) EXPECT_TRUE(black(genColorMap(type))) << type;
  // Types 7 to 14 lie between palettes that have colours, 6 and 15, so a simple upper bound on the
  // type would not give this result.
  for (int type = 7; type <= 14; ++type) EXPECT_TRUE(black(genColorMap(type))) << type;
  for (int type : {0, 1, 2, 3, 4, 5, 6, 15}) EXPECT_FALSE(black(genColorMap(type))) << type;
}

TEST(GenColorMap, GreyscaleIsTheIdentityRamp) {
  const png::palette p = genColorMap(Greyscale);
  for (int x = 0; x < 256; ++x) {
    EXPECT_TRUE(p[x].red == x && p[x].green == x && p[x].blue == x) << x;
  }
}

TEST(GenColorMap, ArcticAndAlienDifferOnlyIn155To181) {
  const png::palette arctic = genColorMap(Arctic);
  const png::palette alien = genColorMap(Alien);
  for (int x = 0; x < 256; ++x) {
    const bool same = arctic[x].red == alien[x].red && arctic[x].green == alien[x].green &&
                      arctic[x].blue == alien[x].blue;
    // Tests both directions: equality outside 155 to 181 and a difference at each of the 27
    // indexes inside. At 155, for example, Arctic has (39, 187, 249) and Alien (240, 240, 64).
    EXPECT_EQ(same, x < 155 || x > 181) << x;
  }
}

TEST(GenColorMap, ContourLineCounts) {
  const png::palette p = genColorMap(6);
  int mid = 0, light = 0, dark = 0;
  for (int x = 0; x < 256; ++x) {
    // Each comparison adds 0 or 1, and red alone is enough to tell the greys apart. The table has
    // 64 at 132 and 135 with white at 131 and 136, which agrees with a count of 4 dark entries.
    mid += p[x].red == 128;
    light += p[x].red == 192;
    dark += p[x].red == 64;
  }
  EXPECT_EQ(mid, 13);
  EXPECT_EQ(light, 12);
  EXPECT_EQ(dark, 4);
}

TEST(GenColorMap, HashedPaletteIsStable) {
  const png::palette first = genColorMap(15);
  const png::palette second = genColorMap(15);
  for (int x = 0; x < 256; ++x) {
    EXPECT_TRUE(first[x].red == second[x].red && first[x].green == second[x].green &&
                first[x].blue == second[x].blue)
        << x;
  }
}

}  // namespace
}  // namespace terragram
