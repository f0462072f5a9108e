// The SIMD noise kernel against the scalar reference, bit for bit, on every
// SIMD target this processor runs.

#include "noise/noise_simd.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <hwy/targets.h>

#include "noise/SimplexNoise.h"

namespace terragram {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// The NaN that arithmetic creates (inf - inf, 0 * inf), the only one a map
// can meet; results must match bit for bit with it.
const float kDefaultNaN = std::bit_cast<float>(0xffc00000u);
// NaNs of other bits: where two different NaNs meet, which one an add returns
// depends on the compiler's operand order, so their results are only
// required to be NaN in the same cells.
const float kPositiveNaN = std::numeric_limits<float>::quiet_NaN();
const float kPayloadNaN = std::bit_cast<float>(0x7fc12345u);

// The map's generator, and one at frequency 1 whose octaves sample whole
// lattice coordinates exactly.
const SimplexNoise kMapNoise(20, 0.65f, 2.06f, 0.0009f, 65.0f);
const SimplexNoise kLatticeNoise(4, 0.5f, 2.0f, 1.0f, 1.0f);

std::vector<float> steps(float first, float step, std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i) * step + first;
  return values;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Index of the first value whose bits differ, kNone when all agree. With
// foreign_nans, a NaN may stand for a NaN of other bits.
std::size_t firstMismatch(const std::vector<float>& expected, const std::vector<float>& actual,
                          bool foreign_nans) {
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const bool both_nan = std::isnan(expected[k]) && std::isnan(actual[k]);
    if (std::bit_cast<std::uint32_t>(expected[k]) != std::bit_cast<std::uint32_t>(actual[k]) &&
        !(foreign_nans && both_nan)) {
      return k;
    }
  }
  return kNone;
}

std::string describe(float expected, float actual) {
  return "expected " + std::to_string(std::bit_cast<std::uint32_t>(expected)) + " (" +
         std::to_string(expected) + "), got " + std::to_string(std::bit_cast<std::uint32_t>(actual)) +
         " (" + std::to_string(actual) + ")";
}

struct Window {
  const char* name;
  const SimplexNoise* noise;
  std::vector<float> xs;
  std::vector<float> ys;
  int z;
  bool foreign_nans = false;
};

// The kernel's field on every target equals fillField's bit for bit.
void expectSameField(const Window& w) {
  std::vector<float> expected(w.xs.size() * w.ys.size());
  w.noise->fillField(w.xs.data(), w.xs.size(), w.ys.data(), w.ys.size(), w.z, expected.data());
  for (std::int64_t target : noiseFieldTargets()) {
    SCOPED_TRACE(std::string(w.name) + " on " + hwy::TargetName(target));
    std::vector<float> actual(expected.size(), -1.0f);
    ASSERT_TRUE(fillNoiseFieldOn(target, *w.noise, w.xs.data(), w.xs.size(), w.ys.data(),
                                 w.ys.size(), w.z, actual.data()));
    const std::size_t k = firstMismatch(expected, actual, w.foreign_nans);
    if (k != kNone) {
      ADD_FAILURE() << "cell [" << k / w.ys.size() << "][" << k % w.ys.size()
                    << "]: " << describe(expected[k], actual[k]);
    }
  }
}

TEST(NoiseSimdTest, AtLeastOneTargetRuns) {
  ASSERT_FALSE(noiseFieldTargets().empty());
  float out = 0.0f;
  const float x = 0.0f;
  EXPECT_FALSE(fillNoiseFieldOn(0, kMapNoise, &x, 1, &x, 1, 0, &out));
}

TEST(NoiseSimdTest, WindowsMatchReferenceOnEveryTarget) {
  const std::vector<float> special = {0.0f,          -0.0f,          1e30f,   -1e30f,
                                      3e38f,         -3e38f,         kInf,    -kInf,
                                      2147483520.0f, 2147483648.0f,  -2147483648.0f,
                                      -2147483904.0f, 1e10f,         -5e9f,   1e-40f,
                                      -1e-40f,       123.456f,       -0.5f};
  const std::vector<float> nans = {kDefaultNaN, 1.0f, -7.25f, kInf, -kInf, 0.0f, 3e38f};
  const std::vector<float> foreign_nans = {kPositiveNaN, 1.0f, kDefaultNaN, -7.25f,
                                           kPayloadNaN,  kInf, -kInf,       0.0f};
  const std::vector<float> lattice = steps(-6.0f, 0.5f, 25);  // whole and half coordinates
  // One NaN in a long row of ordinary values, and a NaN row beside an
  // ordinary one: the rest of the octave is finite, and the NaN must still
  // come out as the reference's.
  std::vector<float> one_nan = steps(-2000.0f, 0.5f, 64);
  one_nan[37] = kDefaultNaN;
  const std::vector<Window> windows = {
      {"map window", &kMapNoise, steps(-2000.0f, 62.5f, 5), steps(-2000.0f, 62.5f, 64), 5867},
      {"negative corner", &kMapNoise, steps(-900000.0f, 3.25f, 3), steps(-123456.0f, 7.5f, 40),
       5867},
      {"one sample", &kMapNoise, {17.0f}, {-3.5f}, 5867},
      {"width 3", &kMapNoise, {-1.0f, 2.0f}, steps(-50.0f, 1.0f, 3), 0},
      {"width 15", &kMapNoise, {1000.0f}, steps(-50.0f, 11.0f, 15), 5867},
      {"width 17", &kMapNoise, {-1000.0f}, steps(500.0f, -13.0f, 17), -5867},
      {"width 33", &kMapNoise, {4.0f, -4.0f}, steps(-0.5f, 0.125f, 33), 12345},
      // Rows several times as long as the kernel's batches of vectors, with
      // a partial batch and a tail.
      {"width 301", &kMapNoise, {-3.0f, 250.0f}, steps(-1700.0f, 0.97f, 301), 5867},
      {"width 1000 on the lattice", &kLatticeNoise, {0.5f}, steps(-250.0f, 0.5f, 1000), 1},
      {"lattice points", &kLatticeNoise, lattice, lattice, 0},
      {"lattice points, z 3", &kLatticeNoise, lattice, lattice, 3},
      {"lattice points, z -2", &kLatticeNoise, lattice, lattice, -2},
      {"far and special coordinates", &kMapNoise, special, special, 5867},
      {"far coordinates at frequency 1", &kLatticeNoise, special, special, 0},
      {"huge z", &kLatticeNoise, special, steps(-3.0f, 0.75f, 9),
       std::numeric_limits<int>::min()},
      {"NaN coordinates", &kMapNoise, nans, nans, 5867},
      {"one NaN y in a finite row", &kMapNoise, {3.0f, -1e30f}, one_nan, 5867},
      {"a NaN x beside a finite one", &kMapNoise, {kDefaultNaN, 3.0f}, steps(-2000.0f, 0.5f, 64),
       5867},
      {"NaN coordinates at frequency 1", &kLatticeNoise, nans, nans, 0},
      {"NaNs of other bits", &kMapNoise, foreign_nans, foreign_nans, 5867, true},
      {"NaNs of other bits at frequency 1", &kLatticeNoise, foreign_nans, foreign_nans, 0, true},
  };
  for (const Window& w : windows) expectSameField(w);
}

// Generators whose octave parameters reach the edges of the octave loop:
// no octave at all, a negative gain (negative amplitudes, so -0.0 products),
// frequencies that overflow to infinity after a few octaves, amplitudes
// whose 32-fold (the point scale) overflows before they do and then turn
// infinite, and amplitudes that turn subnormal and then zero.
TEST(NoiseSimdTest, OctaveParametersMatchReference) {
  const SimplexNoise no_octaves(0, 0.65f, 2.06f, 0.0009f, 65.0f);
  const SimplexNoise negative_gain(7, -0.75f, -1.5f, 0.37f, -3.0f);
  const SimplexNoise overflowing(40, 0.9f, 1e8f, 1.0f, 1.0f);
  const SimplexNoise huge_amplitude(8, 4.0f, 1.5f, 0.37f, 2e36f);
  const SimplexNoise negative_huge_amplitude(8, -4.0f, 1.5f, 0.37f, 2e36f);
  const SimplexNoise vanishing_amplitude(9, 1e-3f, 2.0f, 0.37f, 1e-35f);
  const std::vector<float> coords = {0.0f, -0.0f, 0.3f, -2.5f, 1e6f, -77.75f, 3e38f};
  for (const SimplexNoise* noise : {&no_octaves, &negative_gain, &overflowing, &huge_amplitude,
                                    &negative_huge_amplitude, &vanishing_amplitude}) {
    expectSameField({"octave parameters", noise, coords, steps(-9.0f, 0.6f, 21), 5867});
  }
}

TEST(NoiseSimdTest, RandomWindowsMatchReference) {
  std::mt19937 rng(20240517u);
  std::uniform_real_distribution<float> origin(-300000.0f, 300000.0f);
  std::uniform_real_distribution<float> log_spacing(-3.0f, 4.0f);
  std::uniform_int_distribution<int> width(1, 70);
  std::uniform_int_distribution<int> plane(-100000, 100000);
  for (int round = 0; round < 150; ++round) {
    const float dx = std::pow(10.0f, log_spacing(rng));
    const float dy = round % 2 ? dx : -std::pow(10.0f, log_spacing(rng));
    const auto ny = static_cast<std::size_t>(width(rng));
    expectSameField({"random window", &kMapNoise, steps(origin(rng), dx, 4),
                     steps(origin(rng), dy, ny), round % 3 ? 5867 : plane(rng)});
  }
}

// A list of separate points (x, y, z).
struct Points {
  std::vector<float> xs, ys, zs;
  void add(float x, float y, float z) {
    xs.push_back(x);
    ys.push_back(y);
    zs.push_back(z);
  }
};

// The kernel's make_point on every target equals the reference's bit for
// bit; with foreign_nans, a NaN may stand for a NaN of other bits.
void expectSamePoints(const Points& p, bool foreign_nans) {
  std::vector<float> expected(p.xs.size());
  for (std::size_t i = 0; i < p.xs.size(); ++i) {
    expected[i] = kMapNoise.point(p.xs[i], p.ys[i], p.zs[i]);
  }
  for (std::int64_t target : noiseFieldTargets()) {
    SCOPED_TRACE(hwy::TargetName(target));
    std::vector<float> actual(p.xs.size(), -1.0f);
    ASSERT_TRUE(makePointsOn(target, kMapNoise, p.xs.data(), p.ys.data(), p.zs.data(),
                             p.xs.size(), actual.data()));
    const std::size_t i = firstMismatch(expected, actual, foreign_nans);
    if (i != kNone) {
      ADD_FAILURE() << "make_point(" << p.xs[i] << ", " << p.ys[i] << ", " << p.zs[i]
                    << "): " << describe(expected[i], actual[i]);
    }
  }
}

// make_point itself, before the octave sum and the affine step hide its low
// bits and the sign of its zeros.
TEST(NoiseSimdTest, SinglePointsMatchReference) {
  Points points;
  // Points from the reference's own documentation, lattice vertices, ties of
  // the simplex choice (x0 == y0 == z0), signed zeros, far and NaN points.
  points.add(0.5f, 0.25f, 0.125f);
  points.add(1.5f, -2.25f, 3.75f);
  points.add(-0.3f, -0.7f, 0.2f);
  points.add(15.25f, -33.75f, 4.25f);
  const float specials[] = {0.0f,   -0.0f,   1.0f,  -1.0f,  -2.0f, 0.25f, -0.25f,
                            0.5f,   1.0f / 3.0f,   -1e-30f, 1e-40f, 3e38f, -3e38f,
                            1e30f,  kInf,    -kInf, kDefaultNaN,   2147483648.0f,
                            -2147483904.0f, 5867.0f};
  for (float x : specials) {
    for (float y : specials) {
      for (float z : {0.0f, -0.0f, 0.25f, -2.0f, 5867.0f, 1e30f, kDefaultNaN, -kInf}) {
        points.add(x, y, z);
      }
    }
  }
  std::mt19937 rng(7u);
  std::uniform_real_distribution<float> near(-4.0f, 4.0f);
  std::uniform_int_distribution<int> cell(-1000, 1000);
  for (int i = 0; i < 20000; ++i) {
    // A quarter of the points sit on lattice coordinates or the diagonal.
    const float x = i % 4 == 0 ? static_cast<float>(cell(rng)) : near(rng);
    const float y = i % 8 == 1 ? x : near(rng);
    points.add(x, y, i % 4 == 2 ? static_cast<float>(cell(rng)) : near(rng));
  }
  expectSamePoints(points, false);
}

// Points where NaNs of other bits than the default one meet each other or
// the default NaN: NaN in the same places, the same bits everywhere else.
TEST(NoiseSimdTest, SinglePointsWithForeignNaNs) {
  const float values[] = {kPositiveNaN, kPayloadNaN, kDefaultNaN, kInf, -kInf, 0.5f, -3.0f};
  Points points;
  for (float x : values) {
    for (float y : values) {
      for (float z : values) points.add(x, y, z);
    }
  }
  expectSamePoints(points, true);
}

TEST(NoiseSimdTest, DispatchedKernelMatchesReference) {
  const std::vector<float> xs = steps(-100.0f, 6.25f, 8);
  const std::vector<float> ys = steps(-100.0f, 6.25f, 29);
  std::vector<float> expected(xs.size() * ys.size());
  std::vector<float> actual(expected.size());
  kMapNoise.fillField(xs.data(), xs.size(), ys.data(), ys.size(), 5867, expected.data());
  fillNoiseField(kMapNoise, xs.data(), xs.size(), ys.data(), ys.size(), 5867, actual.data());
  const std::size_t k = firstMismatch(expected, actual, false);
  if (k != kNone) ADD_FAILURE() << "cell " << k << ": " << describe(expected[k], actual[k]);
}

}  // namespace
}  // namespace terragram
