// Rendering in bands, on any number of threads, gives exactly the pixels of
// the whole grid rendered at once, and rows arrive in order.
#include "map/map_render.h"
#include "map/window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "shell/map_arguments.h"
#include "noise/SimplexNoise.h"

namespace terragram {
namespace {

// The whole map in one piece: noise for every cell, then each stage over
// the whole grid.
std::vector<std::uint8_t> wholeGrid(const std::vector<float>& xs, const std::vector<float>& ys,
                                    SpiralKind kind) {
  const SimplexNoise noise(map_octaves, map_gain, map_lacunarity, map_frequency, map_amplitude);
  const SimplexNoise::HeightMap field = noise.genNoise(xs, ys, 5867);
  const std::size_t n = xs.size() * ys.size();
  std::vector<float> height(n), rho(n), theta(n);
  std::vector<std::uint8_t> pixels(n);
  // Flattens the field with x as the row: cell (x, y) lands at x * ys.size() + y, the order in
  // which renderMap delivers its pixels.
  for (std::size_t x = 0; x < xs.size(); ++x) {
    for (std::size_t y = 0; y < ys.size(); ++y) height[x * ys.size() + y] = field[x][y];
  }
  // The band only points into the vectors above, so they must stay alive and keep their size until
  // the last stage is done.
  const TerrainBand band{xs.data(),     ys.data(),  xs.size(),    ys.size(),
                         height.data(), rho.data(), theta.data(), pixels.data()};
  // Each stage finishes the whole grid before the next begins. The order must match the one
  // renderMap uses within its bands, or the expected pixels would differ.
  polarGrid(band);
  relevel(band);
  spiral(band, kind);
  plateauRing(band);
  quantise(band);
  return pixels;
}

struct Collected {
  std::vector<std::uint8_t> pixels;
  std::vector<std::size_t> bandSizes;
};

// Gathers the writer's output in order of arrival, so bands delivered out of order show up as
// wrong pixels. The pixels are copied inside the callback and the pointer is not kept.
Collected render(const std::vector<float>& xs, const std::vector<float>& ys, SpiralKind kind,
                 const MapRenderSettings& settings) {
  Collected out;
  renderMap(xs, ys, kind, settings, [&](const std::uint8_t* pixels, std::size_t rows) {
    out.pixels.insert(out.pixels.end(), pixels, pixels + rows * ys.size());
    out.bandSizes.push_back(rows);
  });
  return out;
}

TEST(RenderMap, BandsAndThreadsGiveTheWholeGridsPixels) {
  // A window over the origin and the plateau ring, 37 x 29 cells: ragged
  // last bands for every band size below.
  const std::vector<float> xs = sampleCoordinates(-600.0f, 1100.0f, 37);
  const std::vector<float> ys = sampleCoordinates(-500.0f, 900.0f, 29);
  for (SpiralKind kind : {SpiralKind::Linear, SpiralKind::Logarithmic}) {
    const std::vector<std::uint8_t> expected = wholeGrid(xs, ys, kind);
    for (unsigned threads : {1u, 2u, 3u, 7u}) {
      // 0 leaves the band size to the renderer. With 37 rows, a size of 5 gives seven full bands
      // and one of 2, while 100 exceeds the map.
      for (std::size_t bandRows : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{37},
                                   std::size_t{100}}) {
        for (bool scalar : {true, false}) {
          const Collected got = render(xs, ys, kind, {threads, scalar, bandRows});
          EXPECT_EQ(got.pixels, expected)
              << "threads " << threads << " band rows " << bandRows << " scalar " << scalar;
          if (bandRows != 0) {
            // The last band may be shorter and is left out. Writing i + 1 < size() also avoids the
            // unsigned wrap of size() - 1 when there are no bands.
            for (std::size_t i = 0; i + 1 < got.bandSizes.size(); ++i) {
              EXPECT_EQ(got.bandSizes[i], bandRows);
            }
          }
        }
      }
    }
  }
}

TEST(RenderMap, EmptyMapWritesNothing) {
  const Collected got = render({}, {}, SpiralKind::Logarithmic, {3, false, 0});
  EXPECT_TRUE(got.pixels.empty());
  EXPECT_TRUE(got.bandSizes.empty());
}

// Two threads run here, so times simply added up over the threads could exceed the elapsed time.
// The sum has to stay within it.
TEST(RenderMap, TimesAddUpToTheWallTime) {
  const std::vector<float> xs = sampleCoordinates(-100.0f, 200.0f, 40);
  const auto start = std::chrono::steady_clock::now();
  const MapStageTimes times =
      renderMap(xs, xs, SpiralKind::Logarithmic, {2, true, 4}, [](const std::uint8_t*, std::size_t) {});
  const auto wall = std::chrono::steady_clock::now() - start;
  std::chrono::nanoseconds sum{0};
  for (std::chrono::nanoseconds t : times) {
    EXPECT_GE(t.count(), 0);
    sum += t;
  }
  EXPECT_LE(sum, wall);
  EXPECT_GT(times[static_cast<std::size_t>(MapStage::Noise)].count(), 0);
}

TEST(RenderMap, ThrowingWriterReachesTheCaller) {
  const std::vector<float> xs = sampleCoordinates(0.0f, 100.0f, 20);
  int calls = 0;
  // 20 rows in bands of 2 make 10 writer calls. The third throws, and the count must still be 3
  // afterwards: no band is written after the failure.
  EXPECT_THROW(renderMap(xs, xs, SpiralKind::Linear, {3, false, 2},
                         [&](const std::uint8_t*, std::size_t) {
                           if (++calls == 3) throw std::runtime_error("disk full");
                         }),
               std::runtime_error);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace terragram
