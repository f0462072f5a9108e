#include "noise/SimplexNoise.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "noise/Array2D.h"
#include "noise/fnv.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace terragram {

struct SimplexNoiseProbe {
  static int myfloor(float v) { return SimplexNoise::myfloor(v); }
  static float make_point(const SimplexNoise& n, float x, float y, float z) {
    return n.make_point(x, y, z);
  }
};

namespace {

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Eight significant digits, the precision the reference values are quoted in.
std::string digits8(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.8g", v);
  return buf;
}

const SimplexNoise map_generator(20, 0.65f, 2.06f, 0.0009f, 65.0f);

TEST(Fnv32a, PublishedValues) {
  EXPECT_EQ(FNV32a(nullptr, 0), 2166136261u);
  // Published FNV-1a test vectors.
  EXPECT_EQ(FNV32a("a", 1), 0xe40c292cu);
  EXPECT_EQ(FNV32a("foobar", 6), 0xbf9cf968u);
  // Integers are hashed least significant byte first.
  const unsigned char le[4] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(FNV32a(0x12345678u), FNV32a(le, 4));
}

TEST(SimplexNoiseTables, PermutationIsFixedForEveryGenerator) {
  const auto& p = map_generator.permutationTable();
  const std::uint32_t head[8] = {117, 49, 39, 22, 209, 112, 99, 82};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], head[i]) << i;
  EXPECT_EQ(p[252], 204u);
  EXPECT_EQ(p[253], 157u);
  EXPECT_EQ(p[254], 123u);
  EXPECT_EQ(p[255], 106u);
  EXPECT_EQ(std::set<std::uint32_t>(p.begin(), p.end()).size(), 256u);
  for (auto v : p) EXPECT_LT(v, 256u);

  SimplexNoise other(0, -3.0f, 0.0f, 1e9f, std::nanf(""));
  EXPECT_EQ(other.permutationTable(), p);
}

TEST(SimplexNoiseTables, GradientsAreCubeCorners) {
  const auto& g = map_generator.gradientTable();
  const float expected[8][3] = {{1, 1, 1},  {-1, 1, 1},  {1, -1, 1},  {-1, -1, 1},
                                {1, 1, -1}, {-1, 1, -1}, {1, -1, -1}, {-1, -1, -1}};
  for (int i = 0; i < 8; ++i) {
    for (int a = 0; a < 3; ++a) EXPECT_EQ(g[i][a], expected[i][a]) << i << "," << a;
  }
}

TEST(SimplexNoiseTables, ConstructorArgumentOrder) {
  SimplexNoise n(7, 0.5f, 2.25f, 0.125f, 3.0f);
  EXPECT_EQ(n.maxOctaves(), 7u);
  EXPECT_EQ(n.gainFactor(), 0.5f);
  EXPECT_EQ(n.lacunarityFactor(), 2.25f);
  EXPECT_EQ(n.startFrequency(), 0.125f);
  EXPECT_EQ(n.startAmplitude(), 3.0f);
}

TEST(SimplexNoiseConstants, SinglePrecisionValues) {
  EXPECT_EQ(static_cast<double>(SimplexNoise::general_skew), 0.3333333432674408);
  EXPECT_EQ(static_cast<double>(SimplexNoise::general_unskew), 0.1666666716337204);
  EXPECT_EQ(static_cast<double>(SimplexNoise::attenuation_radius), 0.6000000238418579);
  EXPECT_EQ(static_cast<double>(SimplexNoise::mBias), 1.2799999713897705);
}

struct FloorCase {
  float value;
  int expected;
};

constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr int kIntMax = std::numeric_limits<int>::max();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Inside the int range the floor truncates, minus one for negatives (whole
// negatives included). Outside it, and for NaN, the conversion gives INT32_MIN
// and the minus one wraps, exactly what x86 hardware produces.
const FloorCase floor_cases[] = {
    {-2.0f, -3},         {-0.5f, -1},         {3.0f, 3},
    {-0.0f, 0},          {0.0f, 0},           {2.5f, 2},
    {-2.5f, -3},         {2147483520.0f, 2147483520},
    {-2147483520.0f, -2147483521},
    {-2147483648.0f, kIntMax},  // converts to INT32_MIN, then wraps
    {2147483648.0f, kIntMin},    {1e30f, kIntMin},    {3e38f, kIntMin},
    {kInf, kIntMin},     {-1e30f, kIntMax},   {-3e38f, kIntMax},
    {-kInf, kIntMax},    {kNaN, kIntMax},
};

TEST(SimplexNoiseFloor, Table) {
  for (const auto& c : floor_cases) {
    EXPECT_EQ(SimplexNoiseProbe::myfloor(c.value), c.expected) << c.value;
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The defined conversion reproduces the hardware instruction bit for bit.
TEST(SimplexNoiseFloor, MatchesHardwareTruncation) {
  for (const auto& c : floor_cases) {
    const int hw = _mm_cvtt_ss2si(_mm_set_ss(c.value));
    const int hw_floor = c.value >= 0 ? hw
                                      : static_cast<int>(static_cast<std::uint32_t>(hw) - 1u);
    EXPECT_EQ(SimplexNoiseProbe::myfloor(c.value), hw_floor) << c.value;
  }
}
#endif

struct PointCase {
  float x, y, z;
  const char* expected;  // eight significant digits
};

TEST(SimplexNoisePoint, ReferenceValues) {
  const PointCase cases[] = {
      {0.5f, 0.25f, 0.125f, "0.17600457"},  {1.5f, -2.25f, 3.75f, "-0.71882504"},
      {-0.3f, -0.7f, 0.2f, "0.6079542"},    {15.25f, -33.75f, 4.25f, "1.3897514"},
  };
  for (const auto& c : cases) {
    const float v = map_generator.point(c.x, c.y, c.z);
    EXPECT_EQ(digits8(v), c.expected) << c.x << "," << c.y << "," << c.z;
    EXPECT_EQ(bits(v), bits(std::stof(c.expected))) << c.x << "," << c.y << "," << c.z;
  }
  // The one value given to full precision.
  EXPECT_EQ(static_cast<double>(map_generator.point(0.5f, 0.25f, 0.125f)), 0.1760045737028122);
  EXPECT_GT(map_generator.point(15.25f, -33.75f, 4.25f), 1.0f);
}

TEST(SimplexNoisePoint, ZeroAtLatticeVertices) {
  const float vertices[][3] = {{0, 0, 0}, {1, 1, 1}, {-2, -3, -4}};
  for (const auto& p : vertices) {
    EXPECT_EQ(bits(map_generator.point(p[0], p[1], p[2])), 0u) << p[0] << "," << p[1];
  }
}

TEST(SimplexNoisePoint, PublicPointIsMakePoint) {
  for (float x = -3.0f; x < 3.0f; x += 0.37f) {
    EXPECT_EQ(bits(map_generator.point(x, 0.5f * x, 1.1f)),
              bits(SimplexNoiseProbe::make_point(map_generator, x, 0.5f * x, 1.1f)));
  }
}

// Far coordinates: cell sums overflow, conversions leave the int range, and a
// NaN reaches the floor. None of it may be undefined (the sanitizer build
// traps on float-cast and signed overflow); far points lie outside every
// corner's radius and give 0, a NaN gives NaN.
TEST(SimplexNoisePoint, FarAndNotANumberCoordinates) {
  const float far_values[] = {1e30f, -1e30f, 3e38f, -3e38f, 1e9f, -1.7e9f};
  for (float f : far_values) {
    EXPECT_EQ(bits(map_generator.point(f, 0.0f, 0.0f)), 0u) << f;
    EXPECT_EQ(bits(map_generator.point(f, f, f)), 0u) << f;
  }
  const float beyond_int_range[] = {1e30f, -1e30f, 3e38f, -3e38f};
  for (float f : beyond_int_range) {
    EXPECT_EQ(bits(map_generator.point(0.25f, f, -f)), 0u) << f;
  }
  EXPECT_TRUE(std::isnan(map_generator.point(kNaN, 0.0f, 0.0f)));
  EXPECT_TRUE(std::isnan(map_generator.point(0.5f, 0.5f, kNaN)));
  // The skew is NaN here, but the offsets are infinite: no corner is in reach.
  EXPECT_EQ(bits(map_generator.point(kInf, -kInf, 0.0f)), 0u);
}

TEST(GenNoise, ReferenceHeightMap) {
  const auto h = map_generator.genNoise({0, 100, 1000, -2500.5f}, {0, 500, -777.25f}, 12345);
  const char* expected[4][3] = {{"222.11856", "141.83084", "147.36296"},
                                {"180.55618", "110.20598", "123.06643"},
                                {"121.21359", "81.718941", "222.92844"},
                                {"150.89555", "131.52003", "79.632553"}};
  ASSERT_EQ(h.size(), 4u);
  for (int x = 0; x < 4; ++x) {
    ASSERT_EQ(h[x].size(), 3u);
    for (int y = 0; y < 3; ++y) {
      EXPECT_EQ(digits8(h[x][y]), expected[x][y]) << x << "," << y;
      EXPECT_EQ(bits(h[x][y]), bits(std::stof(expected[x][y]))) << x << "," << y;
    }
  }
}

TEST(GenNoise, OriginAndZeroOctavesGiveTheBias) {
  const SimplexNoise generators[] = {map_generator, SimplexNoise(3, 0.5f, 2.0f, 1.0f, 1.0f),
                                     SimplexNoise(1, 7.0f, -1.0f, 123.0f, 99.0f)};
  for (const auto& g : generators) {
    const auto h = g.genNoise({0}, {0}, 0);
    ASSERT_EQ(h.size(), 1u);
    ASSERT_EQ(h[0].size(), 1u);
    EXPECT_EQ(bits(h[0][0]), bits(137.0f));
  }
  const SimplexNoise silent(0, 0.65f, 2.06f, 0.0009f, 65.0f);
  for (const auto& column : silent.genNoise({1.5f, -20.0f}, {3.25f, 7.0f, 1e6f}, 5867)) {
    for (float v : column) EXPECT_EQ(bits(v), bits(137.0f));
  }
}

TEST(GenNoise, ShapeFollowsTheCoordinateLists) {
  const auto h = map_generator.genNoise({1, 2, 3}, {4, 5, 6, 7, 8}, 5867);
  ASSERT_EQ(h.size(), 3u);
  for (const auto& column : h) EXPECT_EQ(column.size(), 5u);
  // Element [x][y] belongs to (xgrid[x], ygrid[y]).
  EXPECT_EQ(bits(h[2][0]), bits(map_generator.genNoise({3}, {4}, 5867)[0][0]));
  EXPECT_EQ(bits(h[0][4]), bits(map_generator.genNoise({1}, {8}, 5867)[0][0]));

  EXPECT_TRUE(map_generator.genNoise({}, {1, 2}, 0).empty());
  const auto no_columns = map_generator.genNoise({1, 2}, {}, 0);
  ASSERT_EQ(no_columns.size(), 2u);
  EXPECT_TRUE(no_columns[0].empty());
}

TEST(GenNoise, FillFieldIsTheSameField) {
  const std::vector<float> xs = {-4000.5f, -1.0f, 0.0f, 333.25f, 1e7f};
  const std::vector<float> ys = {-17.0f, 0.0f, 2.5f, 8191.0f};
  const auto h = map_generator.genNoise(xs, ys, 5867);
  std::vector<float> flat(xs.size() * ys.size());
  map_generator.fillField(xs.data(), xs.size(), ys.data(), ys.size(), 5867, flat.data());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    for (std::size_t j = 0; j < ys.size(); ++j) {
      EXPECT_EQ(bits(flat[i * ys.size() + j]), bits(h[i][j])) << i << "," << j;
    }
  }
}

// A window whose edge overflowed: the field must come back without traps,
// finite where the coordinates are and NaN where one is NaN.
TEST(GenNoise, FarWindowsUnderSanitizers) {
  const auto h = map_generator.genNoise({1e30f, 3e38f, -3e38f, kNaN}, {0.0f, 1e30f, kNaN}, 5867);
  for (int x = 0; x < 3; ++x) {
    for (int y = 0; y < 2; ++y) EXPECT_TRUE(std::isfinite(h[x][y])) << x << "," << y;
    EXPECT_TRUE(std::isnan(h[x][2]));
  }
  for (float v : h[3]) EXPECT_TRUE(std::isnan(v));
}

// A regression lock over a window that crosses lattice edges, cell-choice
// ties (x0 == y0 == z0 along the diagonal) and negative cells: the FNV-1a hash
// of the bit patterns of every make_point value. Any change of operation order,
// precision or comparison shows up here. Refresh only after review.
TEST(SimplexNoisePoint, GoldenWindowChecksum) {
  std::vector<std::uint32_t> patterns;
  for (int i = -40; i <= 40; ++i) {
    for (int j = -40; j <= 40; ++j) {
      const float x = static_cast<float>(i) * 0.1f;
      const float y = static_cast<float>(j) * 0.1f;
      patterns.push_back(bits(map_generator.point(x, y, x)));
      patterns.push_back(bits(map_generator.point(x, x, x)));
      patterns.push_back(bits(map_generator.point(x * 37.0f, y * 1.5f, 5867.0f)));
    }
  }
  EXPECT_EQ(FNV32a(patterns.data(), patterns.size() * sizeof patterns[0]), 831836646u);
}

TEST(MakeSomeNoise, SubtractsTheMinimum) {
  const SimplexNoise g(4, 0.5f, 2.0f, 0.37f, 1.0f);
  Array_2D<float> field(5, 3, -99.0f);
  g.makeSomeNoise(field, 11);
  // Recompute the octave sums independently through the point sampler.
  float raw[5][3];
  float min = std::numeric_limits<float>::infinity();
  for (int x = 0; x < 5; ++x) {
    for (int y = 0; y < 3; ++y) {
      float f = 0.37f, a = 1.0f, sum = 0.0f;
      for (int o = 0; o < 4; ++o) {
        sum = sum + g.point(static_cast<float>(x) * f, static_cast<float>(y) * f, 11.0f * f) * a;
        f = f * 2.0f;
        a = a * 0.5f;
      }
      raw[x][y] = sum;
      if (sum < min) min = sum;
    }
  }
  ASSERT_LT(min, 0.0f);  // the shift matters for this window
  bool zero_seen = false;
  for (int x = 0; x < 5; ++x) {
    for (int y = 0; y < 3; ++y) {
      EXPECT_EQ(bits(field(x, y)), bits(raw[x][y] - min)) << x << "," << y;
      EXPECT_GE(field(x, y), 0.0f);
      zero_seen = zero_seen || field(x, y) == 0.0f;
    }
  }
  EXPECT_TRUE(zero_seen);
}

TEST(MakeSomeNoise, ZeroOctavesAndEmptyArrays) {
  const SimplexNoise silent(0, 0.5f, 2.0f, 1.0f, 1.0f);
  Array_2D<float> field(3, 2, 5.0f);
  silent.makeSomeNoise(field, 0);
  for (int x = 0; x < 3; ++x) {
    for (int y = 0; y < 2; ++y) EXPECT_EQ(bits(field(x, y)), bits(0.0f));
  }
  Array_2D<float> empty(0, 4, 1.5f);
  map_generator.makeSomeNoise(empty, 0);  // nothing to fill, nothing read
  EXPECT_EQ(empty.width(), 0u);
  EXPECT_EQ(empty(0, 0), 1.5f);
}

TEST(Array2D, LayoutAndOutOfRangeFallback) {
  Array_2D<float> a(4, 3);
  EXPECT_EQ(a.width(), 4u);
  EXPECT_EQ(a.height(), 3u);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) a(x, y) = static_cast<float>(y * 4 + x);
  }
  EXPECT_EQ(&a(1, 0), &a(0, 0) + 1);  // x varies fastest
  EXPECT_EQ(&a(0, 1), &a(0, 0) + 4);
  EXPECT_EQ(a(3, 2), 11.0f);
  const int outside[][2] = {{4, 0}, {0, 3}, {-1, 0}, {0, -1}, {kIntMax, kIntMax}, {kIntMin, 1}};
  for (const auto& p : outside) EXPECT_EQ(&a(p[0], p[1]), &a(0, 0)) << p[0] << "," << p[1];
}

}  // namespace
}  // namespace terragram
