// The fast shaping stages against the reference stages of terrain.cpp, bit
// for bit, on every instruction set the processor supports.
#include "map/terrain_fast.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "map/terrain.h"
#include "slow_build.h"

// Fewer rows under the sanitizers, where every cell costs far more.
#ifdef TERRAGRAM_SLOW_BUILD
constexpr std::size_t kRowThinning = 16;
#else
constexpr std::size_t kRowThinning = 1;
#endif

namespace terragram {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Runs `check` once per instruction set the processor supports, with the
// fast stages dispatching to it.
void forEachTarget(const std::function<void(std::int64_t)>& check) {
  for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    const std::string name = hwy::TargetName(target);
    ASSERT_EQ(name, fastStagesTarget());
    SCOPED_TRACE(name);
    check(target);
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Owns the arrays of a band.
struct Band {
  std::vector<float> xs, ys, height, rho, theta;
  std::vector<std::uint8_t> pixels;

  Band(std::vector<float> x, std::vector<float> y) : xs(std::move(x)), ys(std::move(y)) {
    const std::size_t n = xs.size() * ys.size();
    height.assign(n, 0.0f);
    rho.assign(n, 0.0f);
    theta.assign(n, 0.0f);
    pixels.assign(n, 0);
  }
  std::size_t cells() const { return height.size(); }
  TerrainBand view() {
    return {xs.data(),     ys.data(),  xs.size(),    ys.size(),
            height.data(), rho.data(), theta.data(), pixels.data()};
  }
};

// Sample coordinates as the map lays them: i * ((min + width) - min) / tile + min.
std::vector<float> samples(float min, float width, unsigned tile, std::size_t step = 1) {
  const float diff = ((min + width) - min) / static_cast<float>(tile);
  std::vector<float> v;
  for (unsigned i = 0; i < tile; i += static_cast<unsigned>(step)) {
    v.push_back(static_cast<float>(static_cast<int>(i)) * diff + min);
  }
  return v;
}

// Noise-like heights, different in every cell, mostly within the palette.
void fillHeights(Band& band, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-60.0f, 330.0f);
  for (float& h : band.height) h = dist(gen);
}

template <typename T>
std::string mismatch(const char* what, const Band& band, std::size_t i, T got, T want) {
  const std::size_t r = i / band.ys.size();
  const std::size_t c = i % band.ys.size();
  char text[256];
  std::snprintf(text, sizeof text, "%s differs at cell %zu (x=%.9g, y=%.9g): fast %.9g, reference %.9g",
                what, i, band.xs[r], band.ys[c], static_cast<double>(got),
                static_cast<double>(want));
  return text;
}

// First cell whose bits differ, or the number of cells. Any NaN equals any
// NaN: when both operands of an addition are NaN, which payload survives
// depends on the operand order the compiler picks, and every NaN quantises
// to index 0 anyway.
std::size_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (bits(a[i]) != bits(b[i]) && !(std::isnan(a[i]) && std::isnan(b[i]))) return i;
  }
  return a.size();
}

// Runs all five stages the reference way once and the fast way on every
// target, from the same heights, and compares rho, theta, the shaped heights
// and the pixels.
void expectStagesMatch(Band& reference, SpiralKind kind) {
  const std::vector<float> noise = reference.height;
  const TerrainBand ref = reference.view();
  polarGrid(ref);
  relevel(ref);
  spiral(ref, kind);
  plateauRing(ref);
  quantise(ref);

  forEachTarget([&](std::int64_t) {
    Band fast(reference.xs, reference.ys);
    fast.height = noise;
    const TerrainBand b = fast.view();
    polarGridFast(b);
    relevelFast(b);
    spiralFast(b, kind);
    plateauRingFast(b);
    quantiseFast(b);
    std::size_t i = firstDifference(fast.rho, reference.rho);
    ASSERT_EQ(i, fast.cells()) << mismatch("rho", fast, i, fast.rho[i], reference.rho[i]);
    i = firstDifference(fast.theta, reference.theta);
    ASSERT_EQ(i, fast.cells()) << mismatch("theta", fast, i, fast.theta[i], reference.theta[i]);
    i = firstDifference(fast.height, reference.height);
    ASSERT_EQ(i, fast.cells()) << mismatch("height", fast, i, fast.height[i], reference.height[i]);
    for (i = 0; i < fast.cells(); ++i) {
      ASSERT_EQ(fast.pixels[i], reference.pixels[i])
          << mismatch("pixel", fast, i, fast.pixels[i], reference.pixels[i]);
    }
  });
}

struct Window {
  float xmin, ymin, width;
  unsigned tile;
  std::size_t row_step;  // every row_step-th row of the image
};

// Map windows: the origin, the ring, a full 4096 map, odd sizes (vector
// tails), negative widths, far and huge coordinates (beyond the range where
// the phase approximation is used, overflowing squares, an infinite spacing
// whose first sample is NaN).
const Window kWindows[] = {
    {-2.0f, -2.0f, 4.0f, 1024, 1},          // origin exactly sampled, rho near 0
    {-50.0f, -50.0f, 100.0f, 1000, 1},
    {-500.0f, -500.0f, 1000.0f, 2000, 1},   // the plateau ring (rho = 150)
    {-2000.0f, -2000.0f, 4000.0f, 4096, 8}, // the large benchmark map, sampled rows
    {-100.0f, -10.0f, 25.0f, 64, 1},
    {100.0f, 100.0f, -300.0f, 999, 1},      // negative width, odd size
    {-0.5f, 3.0f, 1.0f, 13, 1},
    {7.0f, -7.0f, 0.0f, 5, 1},              // zero width: all samples coincide
    {0.0f, 0.0f, 1.0f, 1, 1},               // a single pixel at the origin
    {1.0e4f, -3.0e4f, 2.0e4f, 1024, 4},
    {1.0e6f, -3.0e6f, 5.0e5f, 1024, 4},     // linear phase crosses its limit
    {-1.0e15f, 1.0e15f, 1.0e14f, 512, 2},
    {-1.0e30f, 1.0e30f, 1.0e30f, 256, 1},   // squares overflow
    {3.0e38f, -3.0e38f, 1.0e38f, 64, 1},    // infinite spacing, NaN first sample
    {-1.0e-30f, -1.0e-3f, 2.0e-30f, 512, 1},
};

class FastStagesOnWindows : public ::testing::TestWithParam<SpiralKind> {};

TEST_P(FastStagesOnWindows, MatchReferenceBitForBit) {
  std::uint32_t seed = 1;
  for (const Window& w : kWindows) {
    SCOPED_TRACE(testing::Message() << "window " << w.xmin << " " << w.ymin << " " << w.width
                                    << " " << w.tile);
    const std::size_t step = w.tile >= 256 ? w.row_step * kRowThinning : w.row_step;
    Band band(samples(w.xmin, w.width, w.tile, step), samples(w.ymin, w.width, w.tile));
    fillHeights(band, seed++);
    expectStagesMatch(band, GetParam());
    if (HasFatalFailure()) return;
  }
}

// On an ordinary map the approximations decide nearly every cell; a bound
// grown loose would send whole maps to the slow path, exact but pointless.
// Instruction sets with fewer than four double lanes leave it all to the
// reference.
TEST_P(FastStagesOnWindows, FallbacksStayRareOnAnOrdinaryMap) {
  Band band(samples(-2000.0f, 4000.0f, 4096, 64 * kRowThinning), samples(-2000.0f, 4000.0f, 4096));
  fillHeights(band, 99);
  forEachTarget([&](std::int64_t target) {
    Band fast = band;
    const std::size_t polar = polarGridFast(fast.view());
    const std::size_t spiral = spiralFast(fast.view(), GetParam());
    if ((target & (HWY_AVX2 | HWY_AVX3 | HWY_AVX3_DL)) != 0) {
      EXPECT_LT(polar, fast.cells() / 1000);
      EXPECT_LT(spiral, fast.cells() / 100);
    } else {
      EXPECT_EQ(polar, fast.cells());
      EXPECT_EQ(spiral, fast.cells());
    }
  });
}

INSTANTIATE_TEST_SUITE_P(BothSpirals, FastStagesOnWindows,
                         ::testing::Values(SpiralKind::Linear, SpiralKind::Logarithmic),
                         [](const auto& info) {
                           return info.param == SpiralKind::Linear ? "Linear" : "Logarithmic";
                         });

// Coordinates drawn across all magnitudes and signs, subnormals included.
std::vector<float> randomCoordinates(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> exponent(-149, 127);
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  std::vector<float> v(n);
  for (float& c : v) {
    c = std::ldexp(mantissa(gen), exponent(gen));
    if (gen() & 1) c = -c;
  }
  return v;
}

TEST(FastStages, RandomCoordinatesOfEveryMagnitude) {
  const std::size_t side = 1024 / (kRowThinning > 1 ? 4 : 1);
  for (SpiralKind kind : {SpiralKind::Linear, SpiralKind::Logarithmic}) {
    Band band(randomCoordinates(side, 11), randomCoordinates(side, 12));
    fillHeights(band, 13);
    expectStagesMatch(band, kind);
    if (HasFatalFailure()) return;
  }
}

// Axes, signed zeros, subnormals, the ring, huge values, infinities and NaN,
// every combination; widths 1 to 17 exercise every vector tail.
TEST(FastStages, SpecialCoordinates) {
  const std::vector<float> special = {
      0.0f,    -0.0f,   1.0e-45f, -1.0e-45f, 1.0e-38f, 1.0f,    -1.0f,  474.34f, -474.34f,
      1.0e19f, 1.0e30f, -1.0e30f, 3.0e38f,   -3.0e38f, 3.4028235e38f, kInf, -kInf, kNaN, -kNaN};
  for (SpiralKind kind : {SpiralKind::Linear, SpiralKind::Logarithmic}) {
    for (std::size_t cols = 1; cols <= special.size(); ++cols) {
      Band band(special, std::vector<float>(special.begin(), special.begin() + cols));
      fillHeights(band, static_cast<std::uint32_t>(cols));
      expectStagesMatch(band, kind);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(FastStages, OriginWithLogarithmicSpiralGivesIndexZero) {
  forEachTarget([](std::int64_t) {
    Band band({-1.0f, 0.0f}, {0.0f, 1.0f});
    band.height.assign(band.cells(), 200.0f);
    const TerrainBand b = band.view();
    polarGridFast(b);
    relevelFast(b);
    spiralFast(b, SpiralKind::Logarithmic);
    plateauRingFast(b);
    quantiseFast(b);
    EXPECT_TRUE(std::isnan(band.height[2]));  // rho = 0: ln is -inf, its sine NaN
    EXPECT_EQ(band.pixels[2], 0);
    EXPECT_NE(band.pixels[0], 0);
  });
}

// Heights that cancel the spiral term: v = -(float)S leaves v + S within a
// few float ulps of S of zero, where float resolution is far finer than any
// approximation of S. Only the reference can decide these cells.
TEST(FastStages, SpiralCellsOnARoundingKnifeEdge) {
  for (SpiralKind kind : {SpiralKind::Linear, SpiralKind::Logarithmic}) {
    Band band(samples(-600.0f, 1200.0f, 200), samples(-600.0f, 1200.0f, 203));
    polarGrid(band.view());
    for (std::size_t i = 0; i < band.cells(); ++i) {
      const double s = spiralTerm(spiralPhase(band.rho[i], band.theta[i], kind));
      band.height[i] = -static_cast<float>(s);
    }
    Band reference = band;
    spiral(reference.view(), kind);
    forEachTarget([&](std::int64_t) {
      Band fast = band;
      const std::size_t fallbacks = spiralFast(fast.view(), kind);
      EXPECT_GT(fallbacks, fast.cells() / 2);
      const std::size_t i = firstDifference(fast.height, reference.height);
      ASSERT_EQ(i, fast.cells()) << mismatch("height", fast, i, fast.height[i],
                                             reference.height[i]);
    });
  }
}

// The single-precision stages on arbitrary bit patterns (NaN payloads,
// infinities, subnormals) and on the quantisation boundaries.
TEST(FastStages, SinglePrecisionStagesOnAnyValue) {
  std::mt19937 gen(5);
  std::vector<float> values(100003);
  for (float& v : values) v = std::bit_cast<float>(static_cast<std::uint32_t>(gen()));
  const float edges[] = {0.5f, std::nextafter(0.5f, 1.0f), std::nextafter(0.5f, 0.0f), 254.5f,
                         std::nextafter(254.5f, kInf), 255.0f, -0.0f, kInf, -kInf, kNaN};
  for (std::size_t i = 0; i < std::size(edges); ++i) values[i] = edges[i];
  Band reference({0.0f}, std::vector<float>(values.size(), 0.0f));
  reference.height = values;
  reference.rho = values;
  std::reverse(reference.rho.begin(), reference.rho.end());
  const Band input = reference;
  relevel(reference.view());
  plateauRing(reference.view());
  Band quantised = input;
  quantise(quantised.view());
  forEachTarget([&](std::int64_t) {
    Band fast = input;
    relevelFast(fast.view());
    plateauRingFast(fast.view());
    std::size_t i = firstDifference(fast.height, reference.height);
    ASSERT_EQ(i, fast.cells()) << mismatch("height", fast, i, fast.height[i], reference.height[i]);
    Band q = input;
    quantiseFast(q.view());
    EXPECT_EQ(q.pixels, quantised.pixels);
  });
}

TEST(FastStages, QuantisationBoundaries) {
  struct Case {
    float v;
    std::uint8_t index;
  };
  const Case cases[] = {{0.7f, 0},   {1.9f, 1},     {254.4f, 254},
                        {254.6f, 255}, {-3.0f, 0},  {0.5f, 0},
                        {254.5f, 254}, {std::nextafter(254.5f, kInf), 255}, {kNaN, 0},
                        {kInf, 255},   {-kInf, 0},  {128.0f, 128},
                        {0.0f, 0},     {1.0f, 1},   {254.0f, 254},
                        {1e30f, 255},  {-0.0f, 0}};
  forEachTarget([&](std::int64_t) {
    // Twice the cases, so some land in full vectors and some in the tail.
    Band band({0.0f}, std::vector<float>(2 * std::size(cases), 0.0f));
    for (std::size_t i = 0; i < band.cells(); ++i) band.height[i] = cases[i % std::size(cases)].v;
    quantiseFast(band.view());
    for (std::size_t i = 0; i < band.cells(); ++i) {
      EXPECT_EQ(band.pixels[i], cases[i % std::size(cases)].index) << band.height[i];
    }
  });
}

// The premise of the exactness check: on every target the approximations
// stay within a sixteenth of the bound they are trusted to, against the C
// library, over the map windows and random cells.
TEST(FastStages, ApproximationErrorsStayFarBelowTheirBounds) {
  std::vector<float> xs, ys;
  for (const Window& w : kWindows) {
    const std::vector<float> x = samples(w.xmin, w.width, w.tile, 8 * w.row_step * kRowThinning);
    const std::vector<float> y = samples(w.ymin, w.width, w.tile, 3);
    for (float a : x) {
      for (float b : y) {
        xs.push_back(a);
        ys.push_back(b);
      }
    }
  }
  const std::vector<float> rx = randomCoordinates(200000 / kRowThinning, 21);
  const std::vector<float> ry = randomCoordinates(200000 / kRowThinning, 22);
  xs.insert(xs.end(), rx.begin(), rx.end());
  ys.insert(ys.end(), ry.begin(), ry.end());

  const std::size_t n = xs.size();
  std::vector<double> theta_ref(n);
  std::vector<float> rho(n), theta(n), height(n);
  std::mt19937 gen(23);
  std::uniform_real_distribution<float> dist(-60.0f, 330.0f);
  for (std::size_t i = 0; i < n; ++i) {
    theta_ref[i] = std::atan2(static_cast<double>(xs[i]), static_cast<double>(ys[i]));
    TerrainBand cell;
    cell.xs = &xs[i];
    cell.ys = &ys[i];
    cell.rows = cell.cols = 1;
    cell.rho = &rho[i];
    cell.theta = &theta[i];
    polarGrid(cell);
    height[i] = dist(gen);
  }
  forEachTarget([&](std::int64_t) {
    std::vector<double> value(n), bound(n);
    approximateTheta(xs.data(), ys.data(), n, value.data(), bound.data());
    std::size_t checked = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isinf(bound[i])) continue;
      ++checked;
      ASSERT_LE(std::fabs(value[i] - theta_ref[i]), bound[i] / 16)
          << "atan2(" << xs[i] << ", " << ys[i] << ")";
    }
    EXPECT_GT(checked, n * 9 / 10);
    for (SpiralKind kind : {SpiralKind::Linear, SpiralKind::Logarithmic}) {
      approximateSpiral(rho.data(), theta.data(), height.data(), n, kind, value.data(),
                        bound.data());
      checked = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (std::isinf(bound[i])) continue;
        ++checked;
        const double want =
            static_cast<double>(height[i]) + spiralTerm(spiralPhase(rho[i], theta[i], kind));
        ASSERT_LE(std::fabs(value[i] - want), bound[i] / 16)
            << "rho " << rho[i] << " theta " << theta[i];
      }
      EXPECT_GT(checked, n / 2);
    }
  });
}

}  // namespace
}  // namespace terragram
