// The engine's entry point: any region of a window renders exactly that
// part of the whole window, on every instruction set and thread count, and
// every index is the quantisation of its shaped height.
#include "map/render.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "map/terrain.h"
#include "noise/SimplexNoise.h"
#include "run/worker_pool.h"
#include "slow_build.h"


namespace terragram {
namespace {

struct Case {
  Window window;
  std::vector<Region> regions;  // odd offsets, 1 to 1000 rows, 3 to 1000 columns
};

// Windows over the origin (where the spiral's logarithm is not a number),
// over the plateau ring, and far out; sizes that are not a multiple of any
// lane count.
std::vector<Case> cases() {
#ifdef TERRAGRAM_SLOW_BUILD
  // Under the sanitizers every sample costs far more: smaller windows.
  return {
      {{-301.0f, -299.5f, 620.0f, 263},
       {{0, 0, 1, 263}, {5, 11, 7, 3}, {3, 1, 256, 257}, {255, 101, 7, 161}}},
      {{52000.25f, -9000.0f, 300.0f, 301}, {{1, 297, 256, 3}, {299, 3, 1, 5}}},
  };
#else
  return {
      {{-1200.0f, -900.5f, 2400.0f, 1031},
       {{0, 0, 1, 1031},
        {517, 3, 1, 1000},
        {1, 1021, 7, 3},
        {1023, 31, 7, 1000},
        {333, 101, 256, 257},
        {13, 777, 1000, 5}}},
      {{52000.25f, -9000.0f, 3000.0f, 1013},
       {{1, 1009, 256, 3}, {1011, 3, 1, 1000}, {7, 11, 1000, 37}, {501, 501, 7, 7}}},
  };
#endif
}

// Runs `check` once per instruction set the processor supports, with every
// SIMD kernel dispatching to it.
void forEachTarget(const std::function<void()>& check) {
  for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    check();
  }
  hwy::SetSupportedTargetsForTest(0);
}

template <typename T>
std::vector<T> cut(const std::vector<T>& whole, std::uint64_t size, const Region& r) {
  std::vector<T> part;
  for (std::uint64_t row = r.row; row < r.row + r.rows; ++row) {
    const T* first = whole.data() + row * size + r.col;
    part.insert(part.end(), first, first + r.cols);
  }
  return part;
}

std::vector<std::uint32_t> bitsOf(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits;
  for (float v : values) bits.push_back(std::bit_cast<std::uint32_t>(v));
  return bits;
}

std::string describe(const Region& r, unsigned threads) {
  return "region rows " + std::to_string(r.row) + "+" + std::to_string(r.rows) + " cols " +
         std::to_string(r.col) + "+" + std::to_string(r.cols) + ", " + std::to_string(threads) +
         " threads";
}

TEST(Render, RegionsEqualTheWholeWindowOnEveryTargetAndThreadCount) {
  for (const Case& c : cases()) {
    const std::uint64_t n = c.window.size;
    for (SpiralKind spiral : {SpiralKind::Logarithmic, SpiralKind::Linear}) {
      // The whole window at once (the SIMD kernels' agreement with the
      // plain reference ones is the kernels' own tests' business).
      RenderContext reference;
      reference.threads = 2;
      std::vector<std::uint8_t> indices(n * n);
      std::vector<float> heights(n * n);
      renderIndices(c.window, wholeWindow(c.window), spiral, reference, indices.data());
      renderHeights(c.window, wholeWindow(c.window), spiral, reference, heights.data());
      forEachTarget([&] {
        for (unsigned threads : {1u, 2u, 3u}) {
          RenderContext context;
          context.threads = threads;
          for (const Region& r : c.regions) {
            std::vector<std::uint8_t> gotIndices(r.rows * r.cols);
            std::vector<float> gotHeights(r.rows * r.cols);
            renderIndices(c.window, r, spiral, context, gotIndices.data());
            renderHeights(c.window, r, spiral, context, gotHeights.data());
            EXPECT_EQ(gotIndices, cut(indices, n, r)) << describe(r, threads);
            EXPECT_EQ(bitsOf(gotHeights), bitsOf(cut(heights, n, r))) << describe(r, threads);
          }
        }
      });
    }
  }
}

TEST(Render, IndexIsTheQuantisedHeight) {
  for (const Case& c : cases()) {
    for (const Region& r : c.regions) {
      for (SpiralKind spiral : {SpiralKind::Logarithmic, SpiralKind::Linear}) {
        RenderContext context;
        context.threads = 2;
        std::vector<std::uint8_t> indices(r.rows * r.cols);
        std::vector<float> heights(r.rows * r.cols);
        renderIndices(c.window, r, spiral, context, indices.data());
        renderHeights(c.window, r, spiral, context, heights.data());
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < indices.size(); ++i) {
          mismatches += indices[i] != quantiseHeight(heights[i]);
        }
        EXPECT_EQ(mismatches, 0u) << describe(r, 2);
      }
    }
  }
}

TEST(Render, QuantiseHeightAtTheEdges) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float height;
    std::uint8_t index;
  } table[] = {{-inf, 0},    {-3.0f, 0},      {0.49f, 0},       {0.5f, 0},    {0.51f, 0},
               {1.0f, 1},    {131.99f, 131},  {254.5f, 254},    {254.51f, 255}, {inf, 255},
               {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const auto& row : table) EXPECT_EQ(quantiseHeight(row.height), row.index) << row.height;
}

// Windows larger than a PNG holds: a region far inside equals the same
// cells of a larger region around it, and the reference computed cell by
// cell at the window's sample coordinates.
TEST(Render, RegionsOfWindowsLargerThanAPng) {
  const Window window{-4.0e6f, 1.5e6f, 8.0e6f, std::uint64_t{1} << 32};
  const Region outer{(std::uint64_t{1} << 31) + 1, 4000000001u, 9, 301};
  const Region inner{outer.row + 3, outer.col + 17, 5, 7};
  RenderContext context;
  context.threads = 3;
  std::vector<float> outerHeights(outer.rows * outer.cols), innerHeights(inner.rows * inner.cols);
  renderHeights(window, outer, SpiralKind::Logarithmic, context, outerHeights.data());
  renderHeights(window, inner, SpiralKind::Logarithmic, context, innerHeights.data());
  const Region within{3, 17, 5, 7};
  EXPECT_EQ(bitsOf(innerHeights), bitsOf(cut(outerHeights, outer.cols, within)));

  const std::vector<float> xs =
      sampleCoordinates(window.xmin, window.width, window.size, inner.row, inner.rows);
  const std::vector<float> ys =
      sampleCoordinates(window.ymin, window.width, window.size, inner.col, inner.cols);
  const float step = ((window.xmin + window.width) - window.xmin) / 4294967296.0f;
  EXPECT_EQ(xs[0], static_cast<float>(inner.row) * step + window.xmin);
  const SimplexNoise noise(map_octaves, map_gain, map_lacunarity, map_frequency, map_amplitude);
  std::vector<float> expected(xs.size() * ys.size()), rho(expected.size()), theta(expected.size());
  std::vector<std::uint8_t> pixels(expected.size());
  noise.fillField(xs.data(), xs.size(), ys.data(), ys.size(), 5867, expected.data());
  const TerrainBand band{xs.data(),   ys.data(), xs.size(),    ys.size(),
                         expected.data(), rho.data(), theta.data(), pixels.data()};
  polarGrid(band);
  relevel(band);
  spiral(band, SpiralKind::Logarithmic);
  plateauRing(band);
  EXPECT_EQ(bitsOf(innerHeights), bitsOf(expected));
}

// A small window's whole render agrees whether the threads are the call's
// own or a pool the caller shares, and the observer sees every row once.
TEST(Render, SharedPoolAndObserver) {
  struct Rows final : RenderObserver {
    std::uint64_t seen = 0;
    void rowsDone(std::uint64_t rows) override { seen += rows; }
  } rows;
  const Window window{-100.0f, 50.0f, 333.0f, 77};
  std::vector<std::uint8_t> own(77 * 77), shared(77 * 77);
  RenderContext context;
  context.threads = 3;
  context.bandRows = 5;
  renderIndices(window, wholeWindow(window), SpiralKind::Linear, context, own.data());
  WorkerPool pool(2);
  context.runner = &pool;
  context.observer = &rows;
  renderIndices(window, wholeWindow(window), SpiralKind::Linear, context, shared.data());
  EXPECT_EQ(own, shared);
  EXPECT_EQ(rows.seen, 77u);
}

TEST(Render, BadArgumentsNameTheArgument) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Window good{0.0f, 0.0f, 10.0f, 8};
  std::vector<float> heights(64);
  std::uint8_t index = 0;
  const struct {
    Window window;
    Region region;
    bool nullOut;
    const char* names;
  } table[] = {
      {{nan, 0.0f, 10.0f, 8}, {0, 0, 1, 1}, false, "window.xmin"},
      {{0.0f, -std::numeric_limits<float>::infinity(), 10.0f, 8}, {0, 0, 1, 1}, false,
       "window.ymin"},
      {{0.0f, 0.0f, nan, 8}, {0, 0, 1, 1}, false, "window.width"},
      {{0.0f, 0.0f, 10.0f, 0}, {0, 0, 1, 1}, false, "window.size"},
      {good, {0, 0, 0, 1}, false, "region.rows"},
      {good, {0, 0, 1, 0}, false, "region.cols"},
      {good, {8, 0, 1, 1}, false, "region.row"},
      {good, {7, 0, 2, 1}, false, "region.row"},
      {good, {0, 3, 1, 6}, false, "region.col"},
      {good, {0, std::numeric_limits<std::uint64_t>::max(), 1, 2}, false, "region.col"},
      {good, {0, 0, 1, 1}, true, "out"},
  };
  for (const auto& row : table) {
    for (bool asHeights : {false, true}) {
      try {
        if (asHeights) {
          renderHeights(row.window, row.region, SpiralKind::Linear, {},
                        row.nullOut ? nullptr : heights.data());
        } else {
          renderIndices(row.window, row.region, SpiralKind::Linear, {},
                        row.nullOut ? nullptr : &index);
        }
        ADD_FAILURE() << "no error for " << row.names;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind(row.names, 0), 0u) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace terragram
