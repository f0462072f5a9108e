// The command word's palette digit and spiral variant, and the sample
// coordinates of a window.
#include "shell/map_arguments.h"
#include "map/window.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

namespace terragram {
namespace {

// Checks how a command word is read and how a window's start, width and count become sample
// coordinates. The word tests compare whole results, while the coordinate tests pin down
// single-precision rounding. This helper turns floats into their bit patterns, so that a
// comparison also tells 0.0 from -0.0 and a failure prints exact values.
std::vector<std::uint32_t> bitsOf(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits;
  for (float v : values) bits.push_back(std::bit_cast<std::uint32_t>(v));
  return bits;
}

// The digit may stand anywhere in the word, and the first one wins: "m12" gives 1 and "mxB7" gives
// 11. Only upper-case A to F count, which leaves the lower-case a free to select the spiral.
TEST(PaletteDigit, FirstHexadecimalDigitOfTheWord) {
  const struct {
    const char* word;
    std::optional<int> type;
  } cases[] = {
      {"m", std::nullopt},  {"ma", std::nullopt}, {"mab", std::nullopt}, {"m3a", 3},
      {"m12", 1},           {"m0", 0},            {"mA", 10},            {"mF", 15},
      {"mG", std::nullopt}, {"mxB7", 11},         {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(paletteDigit(c.word), c.type) << c.word;
}

TEST(SpiralKindOf, LinearOnlyForATrailingLowerCaseA) {
  EXPECT_EQ(spiralKindOf("ma"), SpiralKind::Linear);
  EXPECT_EQ(spiralKindOf("m3a"), SpiralKind::Linear);
  EXPECT_EQ(spiralKindOf("mA"), SpiralKind::Logarithmic);
  EXPECT_EQ(spiralKindOf("m"), SpiralKind::Logarithmic);
  EXPECT_EQ(spiralKindOf("mb"), SpiralKind::Logarithmic);
  EXPECT_EQ(spiralKindOf("mab"), SpiralKind::Logarithmic);
  EXPECT_EQ(spiralKindOf(""), SpiralKind::Logarithmic);
}

TEST(SampleCoordinates, EvenStepsFromTheFirstSample) {
  // The step is 25 / 4 = 6.25, and the far edge -75 is not itself a sample.
  EXPECT_EQ(sampleCoordinates(-100.0f, 25.0f, 4),
            (std::vector<float>{-100.0f, -93.75f, -87.5f, -81.25f}));
  EXPECT_EQ(sampleCoordinates(0.0f, -10.0f, 4), (std::vector<float>{0.0f, -2.5f, -5.0f, -7.5f}));
  EXPECT_EQ(sampleCoordinates(3.0f, 0.0f, 3), (std::vector<float>{3.0f, 3.0f, 3.0f}));
  EXPECT_TRUE(sampleCoordinates(1.0f, 1.0f, 0).empty());
}

// With a step of 1, the sums 16777217 and 16777219 are not floats and round to the even neighbours
// 16777216 and 16777220, hence the repeated first value.
TEST(SampleCoordinates, StepComesFromTheRoundedFarEdge) {
  // 16777216 + 3 rounds to 16777220, so the step is 4 / 4 = 1, not 0.75.
  EXPECT_EQ(sampleCoordinates(16777216.0f, 3.0f, 4),
            (std::vector<float>{16777216.0f, 16777216.0f, 16777218.0f, 16777220.0f}));
  // Each sample is the rounded product plus the start, in single precision.
  EXPECT_EQ(bitsOf(sampleCoordinates(0.1f, 0.7f, 3)),
            bitsOf({0.10000000149011612f, 0.3333333432674408f, 0.5666666626930237f}));
}

TEST(SampleCoordinates, LargestCount) {
  const std::vector<float> xs = sampleCoordinates(0.0f, 65535.0f, 65535);
  ASSERT_EQ(xs.size(), 65535u);
  EXPECT_EQ(xs.front(), 0.0f);
  EXPECT_EQ(xs.back(), 65534.0f);
}

}  // namespace
}  // namespace terragram
