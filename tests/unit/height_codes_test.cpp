// The integer encodings of shaped heights: the fixed 16-bit mapping of
// heightmap files and the Terrarium bytes of elevation tiles, and the
// bounds that keep every height inside the 16-bit range.
#include "formats/height_codes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "map/render.h"
#include "slow_build.h"

namespace terragram {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(HeightCodes, SixteenBitMappingIsFixedAndRoundsToTheNearestStep) {
  struct Case {
    float height;
    std::uint16_t code;
  };
  for (const Case& c : {Case{-2048.0f, 0}, Case{2047.9375f, 65535}, Case{0.0f, 32768},
                        Case{-0.0f, 32768}, Case{kNaN, 32768}, Case{0.03125f, 32769},
                        Case{0.03124f, 32768}, Case{-0.03125f, 32768}, Case{-0.03126f, 32767},
                        Case{137.0f, 34960}, Case{-140.5f, 30520}, Case{460.25f, 40132},
                        Case{-5000.0f, 0}, Case{5000.0f, 65535}}) {
    EXPECT_EQ(heightCode(c.height), c.code) << c.height;
    if (!std::isnan(c.height) && std::abs(c.height) < 2048) {
      EXPECT_LE(std::abs(heightOfCode(c.code) - c.height), 1.0 / 32) << c.height;
    }
  }
  for (std::uint32_t code = 0; code < 65536; code += 257) {
    EXPECT_EQ(heightCode(static_cast<float>(heightOfCode(static_cast<std::uint16_t>(code)))), code);
  }
}

// A chosen range: its ends are codes 0 and 65535, halves round up, heights
// outside have no code unless clipped, and the sample without a height takes
// height 0's code, clamped, in either case.
TEST(HeightCodes, ChosenRangeSpreadsItsHeightsOverEveryCode) {
  struct Case {
    float low, high;
    bool clip;
    float height;
    std::optional<std::uint16_t> code;
  };
  const Case cases[] = {
      {-100, 300, false, -100.0f, 0},
      {-100, 300, false, 300.0f, 65535},
      {-100, 300, false, 100.0f, 32768},             // 32767.5 rounds up
      {-100, 300, false, kNaN, 16384},               // height 0: 16383.75
      {-100, 300, false, -100.001f, std::nullopt},
      {-100, 300, false, 300.001f, std::nullopt},
      {-100, 300, true, -5000.0f, 0},
      {-100, 300, true, 5000.0f, 65535},
      {-100, 300, true, 0.0f, 16384},
      {10, 20, false, kNaN, 0},                      // height 0 lies below: clamped
      {-20, -10, false, kNaN, 65535},                // and above
      {0, 65535, false, 1234.0f, 1234},              // one code per unit
      {0, 65535, false, 1234.5f, 1235},
      {0, 65535, false, 1234.49f, 1234},
  };
  for (const Case& c : cases) {
    const HeightCoder coder(HeightCodeRange{c.low, c.high, c.clip});
    EXPECT_EQ(coder.code(c.height), c.code) << c.low << " " << c.high << " " << c.height;
  }
  // Every code reads back as a height that codes to it again.
  const HeightCoder coder(HeightCodeRange{-1247.5, 1547.25, false});
  for (std::uint32_t code = 0; code < 65536; code += 251) {
    const auto back = coder.code(static_cast<float>(coder.heightOf(static_cast<std::uint16_t>(code))));
    EXPECT_EQ(back, code);
  }
  // The fixed mapping is the same coder without a range.
  for (float h : {-2048.0f, -140.5f, 0.0f, kNaN, 460.25f, 5000.0f}) {
    EXPECT_EQ(HeightCoder().code(h), heightCode(h)) << h;
  }
}

TEST(HeightCodes, MappingTextStatesTheNumbersToDecodeWith) {
  EXPECT_EQ(HeightCoder().mapping(),
            "height = code / 16 - 2048 (code = round((height + 2048) * 16)); code 32768 "
            "(height 0) also stands for the one sample without a height");
  EXPECT_EQ(HeightCoder(HeightCodeRange{-100, 300, false}).mapping(),
            "height = -100 + code * 400 / 65535 (code = round((height + 100) / 400 * 65535), "
            "heights -100 to 300); code 16384 (the code of height 0) also stands for the one "
            "sample without a height");
  // Each end as the float it is, the span as the double it is.
  EXPECT_EQ(HeightCoder(HeightCodeRange{0.1f, 2.5f, false}).mapping().rfind(
                "height = 0.1 + code * 2.399999998509884 / 65535 (code = round((height - 0.1) / "
                "2.399999998509884 * 65535), heights 0.1 to 2.5); code 0 ",
                0),
            0u);
  EXPECT_NE(HeightCoder(HeightCodeRange{0, 1, true}).mapping().find("heights 0 to 1, others clipped"),
            std::string::npos);
}

TEST(HeightCodes, TerrariumDecodesWithinHalfAStep) {
  struct Case {
    float height;
    double step;
    std::uint8_t r, g, b;
  };
  constexpr double kFine = 1.0 / 256, kCoarse = 1.0 / 16;
  for (const Case& c :
       {Case{0.0f, kFine, 128, 0, 0}, Case{kNaN, kFine, 128, 0, 0}, Case{kNaN, kCoarse, 128, 0, 0},
        Case{1.0f, kFine, 128, 1, 0}, Case{-1.0f, kFine, 127, 255, 0},
        Case{255.5f, kFine, 128, 255, 128}, Case{256.0f, kFine, 129, 0, 0},
        Case{-140.25f, kFine, 127, 115, 192}, Case{-140.25f, kCoarse, 127, 115, 192},
        Case{1.0f / 512, kFine, 128, 0, 1}, Case{1.0f / 513, kFine, 128, 0, 0},
        Case{1.0f / 32, kCoarse, 128, 0, 16}, Case{1.0f / 33, kCoarse, 128, 0, 0},
        Case{-1.0f / 32, kCoarse, 128, 0, 0}, Case{-0.04f, kCoarse, 127, 255, 240},
        Case{1.0f / 64, 1.0 / 32, 128, 0, 8}, Case{100.99f, 1.0 / 64, 128, 100, 252},
        Case{-32768.0f, kFine, 0, 0, 0}, Case{-40000.0f, kCoarse, 0, 0, 0},
        Case{40000.0f, kFine, 255, 255, 255}, Case{40000.0f, kCoarse, 255, 255, 240}}) {
    std::uint8_t rgb[3] = {1, 2, 3};
    terrariumPixel(c.height, rgb, c.step);
    EXPECT_EQ(rgb[0], c.r) << c.height << " step " << c.step;
    EXPECT_EQ(rgb[1], c.g) << c.height << " step " << c.step;
    EXPECT_EQ(rgb[2], c.b) << c.height << " step " << c.step;
  }
  for (double step = kFine; step <= kCoarse; step *= 2) {
    for (float h = -1500.0f; h < 1600.0f; h += 0.7131f) {
      std::uint8_t rgb[3];
      terrariumPixel(h, rgb, step);
      const double decoded = heightOfTerrarium(rgb);
      EXPECT_LE(std::abs(decoded - h), step / 2) << h;
      EXPECT_EQ(std::fmod(decoded, step), 0.0) << h;
    }
  }
}

// A sixteenth of the samples' spacing, as a power of two from 1/256 to 1/16.
TEST(HeightCodes, TerrariumStepFollowsTheSpacing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [spacing, step] : std::vector<std::pair<double, double>>{
           {256, 1.0 / 16}, {1, 1.0 / 16}, {0.99, 1.0 / 32}, {0.5, 1.0 / 32}, {0.3, 1.0 / 64},
           {0.25, 1.0 / 64}, {1.0 / 16, 1.0 / 256}, {1e-9, 1.0 / 256}, {0, 1.0 / 256},
           {nan, 1.0 / 256}}) {
    EXPECT_EQ(terrariumStep(spacing), step) << spacing;
  }
}

TEST(HeightCodes, ProvenBoundsFitTheSixteenBitRangeAndHoldTheRenderedHeights) {
  const HeightBounds bounds = provenHeightBounds();
  EXPECT_GT(bounds.lowest, -kHeightCodeOffset);
  EXPECT_LT(bounds.highest, 65535 / kHeightCodeScale - kHeightCodeOffset);
  // The derivation's figures: about -1247 and 1547.
  EXPECT_NEAR(bounds.lowest, -1247.4, 0.5);
  EXPECT_NEAR(bounds.highest, 1547.1, 0.5);

  // Windows over the origin, the plateau ring and far out, both spirals.
#ifdef TERRAGRAM_SLOW_BUILD
  const std::uint64_t size = 96;
#else
  const std::uint64_t size = 384;
#endif
  float lowest = 0, highest = 0;
  for (const Window& w : {Window{-2000.0f, -2000.0f, 4000.0f, size},
                          Window{-600.0f, -600.0f, 1200.0f, size},
                          Window{1.0e6f, -3.0e5f, 2.0e5f, size}}) {
    for (SpiralKind spiral : {SpiralKind::Logarithmic, SpiralKind::Linear}) {
      std::vector<float> heights(size * size);
      renderHeights(w, wholeWindow(w), spiral, RenderContext{}, heights.data());
      for (float h : heights) {
        if (std::isnan(h)) continue;
        lowest = std::min(lowest, h);
        highest = std::max(highest, h);
        ASSERT_GE(h, bounds.lowest);
        ASSERT_LE(h, bounds.highest);
      }
    }
  }
  // The samples reach past both ends of the palette, as real terrain does.
  EXPECT_LT(lowest, 0.0f);
  EXPECT_GT(highest, 255.0f);
}

}  // namespace
}  // namespace terragram
