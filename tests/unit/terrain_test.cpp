// The reference shaping stages, checked cell by cell against values worked
// out independently, bit for bit.
#include "map/terrain.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

namespace terragram {
namespace {

::testing::AssertionResult sameBits(float expected, float actual) {
  // Comparing bit patterns is stricter than ==: it tells 0.0 from -0.0 and lets a NaN match only a
  // NaN with the same bits.
  if (std::bit_cast<std::uint32_t>(expected) == std::bit_cast<std::uint32_t>(actual)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "expected " << expected << " (0x" << std::hex
                                       << std::bit_cast<std::uint32_t>(expected) << "), got "
                                       << actual << " (0x" << std::bit_cast<std::uint32_t>(actual)
                                       << ")";
}

// One row of cells with the given radius and angle and a height of zero.
struct OneRow {
  std::vector<float> xs{0.0f};
  std::vector<float> ys;
  std::vector<float> height, rho, theta;
  std::vector<std::uint8_t> pixels;

  // Pixels start at 7, an index none of the tests expects, so a cell that a stage left unwritten
  // shows up.
  explicit OneRow(std::size_t cols)
      : ys(cols, 0.0f), height(cols, 0.0f), rho(cols, 0.0f), theta(cols, 0.0f), pixels(cols, 7) {}

  // The band holds raw pointers into the vectors and takes its column count from ys. Take a fresh
  // band after assigning a whole vector, since that may move its storage, and keep every vector at
  // the length of ys.
  TerrainBand band() {
    return TerrainBand{xs.data(),     ys.data(),  1,          ys.size(),
                       height.data(), rho.data(), theta.data(), pixels.data()};
  }
};

// The values fit x*x / (1 + x*x): 1 gives 1/2, 2 gives 4/5, and the sign of x drops out.
TEST(Plateau, KnownValues) {
  EXPECT_TRUE(sameBits(0.0f, plateau(0.0f)));
  EXPECT_TRUE(sameBits(0.5f, plateau(1.0f)));
  EXPECT_TRUE(sameBits(0.5f, plateau(-1.0f)));
  EXPECT_TRUE(sameBits(0.8f, plateau(2.0f)));
}

TEST(TerrainConstants, DerivedValuesMatchTheirDefinitions) {
  EXPECT_TRUE(sameBits(static_cast<float>(1.0 / std::log(static_cast<double>(1.12f))),
                       spiral_curviness_x));
  EXPECT_TRUE(sameBits(1.0f / 40.0f, plt_cliffiness_x));
  // Widening a float to double is exact, so each decimal here pins one particular float: 1.2f, for
  // example, is 1.2000000476837158.
  EXPECT_EQ(static_cast<double>(noise_scale), 1.2000000476837158);
  EXPECT_EQ(static_cast<double>(spiral_tightness), 0.05000000074505806);
  EXPECT_EQ(static_cast<double>(spiral_sharpness), 1.399999976158142);
  EXPECT_EQ(static_cast<double>(spiral_flatness), 0.800000011920929);
  EXPECT_EQ(static_cast<double>(radius_scale), 0.10000000149011612);
}

TEST(PolarGrid, AngleIsAtan2OfFirstThenSecondCoordinate) {
  // Rows follow the first coordinate, columns the second.
  std::vector<float> xs{5.0f, 0.0f, 300.0f};
  std::vector<float> ys{0.0f, 5.0f, -400.0f};
  std::vector<float> height(9), rho(9), theta(9);
  std::vector<std::uint8_t> pixels(9);
  polarGrid(TerrainBand{xs.data(), ys.data(), 3, 3, height.data(), rho.data(), theta.data(),
                        pixels.data()});
  // Cell 0 is (5, 0), where atan2(5, 0) is pi/2; with the coordinates swapped it would be 0.
  EXPECT_TRUE(sameBits(static_cast<float>(std::numbers::pi / 2), theta[0 * 3 + 0]));
  EXPECT_TRUE(sameBits(0.0f, theta[1 * 3 + 1]));
  // (300, -400): s = 300*300*0.1 + 400*400*0.1 in single precision.
  EXPECT_TRUE(sameBits(158.11387634277344f, rho[2 * 3 + 2]));
  EXPECT_TRUE(sameBits(2.498091459274292f, theta[2 * 3 + 2]));
  EXPECT_TRUE(sameBits(0.0f, rho[1 * 3 + 0]));
}

TEST(Relevel, ScalesAboutTheHinge) {
  OneRow row(3);
  row.height = {144.0f, 0.0f, 200.0f};
  // The hinge 144 maps to 96 and distances from it grow by 1.2, so 0 becomes -144 * 1.2 + 96 =
  // -76.8.
  relevel(row.band());
  EXPECT_TRUE(sameBits(96.0f, row.height[0]));
  EXPECT_TRUE(sameBits(-76.80000305175781f, row.height[1]));
  EXPECT_TRUE(sameBits(((200.0f - 144.0f) * 1.2f) + 96.0f, row.height[2]));
}

TEST(Spiral, TermAtItsExtremes) {
  // At -pi/2 the base 1 + sin is 0, which leaves -1.2 * 60 = -72; at phase 0 it is 1, which gives
  // (0.8 - 1.2) * 60 = -24. The trailing digits come from widening the floats 0.8f and 1.2f to
  // double.
  EXPECT_EQ(spiralTerm(-std::numbers::pi / 2), -72.00000286102295);
  EXPECT_EQ(spiralTerm(0.0), -24.000002145767212);
}

TEST(Spiral, PhaseOfBothVariants) {
  // Linear: single precision product and sum, then widened.
  EXPECT_EQ(spiralPhase(100.0f, 0.5f, SpiralKind::Linear), 5.5);
  // Logarithmic: in double from the widened radius and angle.
  EXPECT_EQ(spiralPhase(100.0f, 0.5f, SpiralKind::Logarithmic), 41.13551831174711);
}

TEST(Spiral, OriginCellOfEachVariant) {
  // At the origin rho = theta = 0: the linear spiral adds S(0) = -24, the
  // logarithmic one takes ln 0 and leaves a value that is not a number.
  OneRow linear(1);
  spiral(linear.band(), SpiralKind::Linear);
  EXPECT_TRUE(sameBits(-24.000001907348633f, linear.height[0]));

  OneRow logarithmic(1);
  spiral(logarithmic.band(), SpiralKind::Logarithmic);
  // A NaN's sign and payload are not fixed across libraries, so this checks the kind of value and
  // not its bits.
  EXPECT_TRUE(std::isnan(logarithmic.height[0]));
  quantise(logarithmic.band());
  EXPECT_EQ(logarithmic.pixels[0], 0);
}

TEST(Spiral, AddsTheTermInDouble) {
  OneRow row(1);
  row.height[0] = 10.0f;
  row.rho[0] = 100.0f;
  row.theta[0] = 0.5f;
  spiral(row.band(), SpiralKind::Logarithmic);
  EXPECT_TRUE(sameBits(-32.3160514831543f, row.height[0]));
}

// Heights start at zero, so the results are the ring's own offsets. They fit 58.94 + 24 *
// plateau((rho - 150) / 40): at 110 and 190 the argument is -1 and 1, adding 12; at the origin it
// is -3.75, adding about 22.41; far out the full 24 is approached.
TEST(PlateauRing, TroughProfile) {
  OneRow row(5);
  row.rho = {150.0f, 0.0f, 110.0f, 190.0f, 1.0e6f};
  plateauRing(row.band());
  EXPECT_TRUE(sameBits(58.94106674194336f, row.height[0]));  // on the ring
  EXPECT_TRUE(sameBits(81.34770202636719f, row.height[1]));  // at the origin
  EXPECT_TRUE(sameBits(70.94107055664062f, row.height[2]));  // half-way, inside
  EXPECT_TRUE(sameBits(70.94107055664062f, row.height[3]));  // half-way, outside
  EXPECT_TRUE(sameBits(82.94107055664062f, row.height[4]));  // far away
}

// Values between the limits are truncated, so 1.9 gives 1, but anything above 254.5 gives 255,
// where truncating 254.6 would give 254. The nextafter cases sit one float away from a boundary,
// to catch a comparison that is off by the equal case.
TEST(Quantise, BoundariesTruncationAndNonNumbers) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    int index;
  } cases[] = {
      {-3.0f, 0},
      {std::nextafter(0.5f, 0.0f), 0},
      {0.5f, 0},
      {0.7f, 0},
      {1.0f, 1},
      {1.9f, 1},
      {131.999f, 131},
      {254.4f, 254},
      {254.5f, 254},
      {std::nextafter(254.5f, inf), 255},
      {254.6f, 255},
      {1.0e30f, 255},
      {inf, 255},
      {-inf, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  OneRow row(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) row.height[i] = cases[i].value;
  quantise(row.band());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(row.pixels[i], cases[i].index) << "value " << cases[i].value;
  }
}

TEST(Stages, VisitEveryCellOfABandOfSeveralRows) {
  // 2 rows x 3 columns: every cell is written, row-major.
  std::vector<float> xs{1.0f, 2.0f}, ys{10.0f, 20.0f, 30.0f};
  // The fill values cannot pass for results: a radius is not negative, and with positive
  // coordinates every angle lies between 0 and pi/2. A height of 300 is past the upper limit, so
  // each pixel must turn from 7 to 255.
  std::vector<float> height(6, 300.0f), rho(6, -1.0f), theta(6, -1.0f);
  std::vector<std::uint8_t> pixels(6, 7);
  TerrainBand band{xs.data(), ys.data(), 2, 3, height.data(), rho.data(), theta.data(),
                   pixels.data()};
  polarGrid(band);
  quantise(band);
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      // Rows and columns differ in number, so a stage that used the row count as its stride would
      // put values in the wrong cells.
      const std::size_t i = r * 3 + c;
      EXPECT_TRUE(sameBits(static_cast<float>(std::atan2(static_cast<double>(xs[r]),
                                                         static_cast<double>(ys[c]))),
                           theta[i]));
      EXPECT_GT(rho[i], 0.0f);
      EXPECT_EQ(pixels[i], 255);
    }
  }
}

}  // namespace
}  // namespace terragram
