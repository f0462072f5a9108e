/*
 * Turns a window of terrain, or a region of its sample grid, into coordinate lists and hands them
 * to renderMap, which does the shaping. The index and height entry points check their output
 * pointer and share renderRegion, differing just in the targets they pass, so renderMap fills the
 * caller's buffer directly. The PNG path instead streams finished rows from renderMap's callback
 * into a PngWriter. Arguments are checked before coordinates are sampled or the sink is touched.
 */
#include "map/render.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/png_writer.h"
#include "map/palette.h"
#include "run/worker_pool.h"

namespace terragram {
namespace {

using Clock = std::chrono::steady_clock;

// The runner is a separate argument because renderPng may have made its own pool. The initialiser
// is positional, so its order must follow the members of MapRenderSettings.
MapRenderSettings settingsOf(const RenderContext& context, JobRunner* runner) {
  return MapRenderSettings{context.threads, context.scalar, context.bandRows, context.cancel,
                           runner};
}

// An enum variable can hold a value outside its enumerators, for instance after a cast from an
// integer. Without this check spiralPhase would treat such a value as logarithmic.
void checkSpiral(SpiralKind spiral) {
  if (spiral != SpiralKind::Linear && spiral != SpiralKind::Logarithmic) {
    throw std::invalid_argument("spiral: neither linear nor logarithmic");
  }
}

RenderTimes renderRegion(const Window& window, const Region& region, SpiralKind spiral,
                         const RenderContext& context, const MapRenderTargets& targets) {
  checkRegion(window, region);
  checkSpiral(spiral);
  // Image rows step along the first coordinate, so region.row and region.rows select xs, while the
  // columns select ys.
  const std::vector<float> xs =
      sampleCoordinates(window.xmin, window.width, window.size, region.row, region.rows);
  const std::vector<float> ys =
      sampleCoordinates(window.ymin, window.width, window.size, region.col, region.cols);
  RenderObserver* observer = context.observer;
  return renderMap(
      xs, ys, spiral, settingsOf(context, context.runner),
      [observer](const std::uint8_t*, std::size_t rows) {
        // The pixels are ignored: the targets already receive the results, and on a heights-only
        // render these bytes are unspecified.
        if (observer != nullptr) observer->rowsDone(rows);
      },
      targets);
}

}  // namespace

RenderTimes renderIndices(const Window& window, const Region& region, SpiralKind spiral,
                          const RenderContext& context, std::uint8_t* out) {
  if (out == nullptr) throw std::invalid_argument("out: null pointer");
  return renderRegion(window, region, spiral, context, MapRenderTargets{nullptr, out, true});
}

RenderTimes renderHeights(const Window& window, const Region& region, SpiralKind spiral,
                          const RenderContext& context, float* out) {
  if (out == nullptr) throw std::invalid_argument("out: null pointer");
  return renderRegion(window, region, spiral, context, MapRenderTargets{out, nullptr, false});
}

std::uint8_t quantiseHeight(float height) {
  std::uint8_t index = 0;
  // A band of one cell sends the value through the reference stage, so thresholds and NaN handling
  // stay in one place. The null pointers are fine because quantise reads height and writes pixels,
  // nothing else.
  quantise(TerrainBand{nullptr, nullptr, 1, 1, &height, nullptr, nullptr, &index});
  return index;
}

void renderPngCheck(const Window& window, SpiralKind spiral, const PngOptions& options) {
  checkWindow(window);
  checkSpiral(spiral);
  if (window.size > kMaxPngSamples) {
    throw std::invalid_argument("window.size: a PNG holds at most " +
                                std::to_string(kMaxPngSamples) + " samples a side");
  }
  if (options.palette < 0 || options.palette >= numMaps) {
    throw std::invalid_argument("palette: must be 0 to " + std::to_string(numMaps - 1));
  }
}

RenderTimes renderPng(const Window& window, SpiralKind spiral, const PngOptions& options,
                      const RenderContext& context, ByteSink& sink) {
  renderPngCheck(window, spiral, options);
  const auto size = static_cast<std::uint32_t>(window.size);
  const std::vector<float> xs = sampleCoordinates(window.xmin, window.width, size);
  const std::vector<float> ys = sampleCoordinates(window.ymin, window.width, size);
  const png::palette palette = genColorMap(options.palette);
  RenderObserver* observer = context.observer;
  constexpr auto kWrite = static_cast<std::size_t>(MapStage::Write);

  // One pool renders the bands and compresses the image data, so neither
  // waits for a thread of its own. It outlives the writer, which may still
  // have pieces in its queue when an error unwinds.
  std::unique_ptr<WorkerPool> ownPool;
  JobRunner* runner = context.runner;
  if (runner == nullptr) {
    ownPool = std::make_unique<WorkerPool>(context.threads);
    runner = ownPool.get();
  }
  const Clock::time_point opening = Clock::now();
  PngWriter png(sink, size, size, palette, runner);
  const std::chrono::nanoseconds header = Clock::now() - opening;
  RenderTimes times = renderMap(xs, ys, spiral, settingsOf(context, runner),
                                [&](const std::uint8_t* pixels, std::size_t rows) {
                                  png.writeRows(pixels, rows);
                                  if (observer != nullptr) observer->rowsDone(rows);
                                });
  const Clock::time_point finishing = Clock::now();
  png.finish();
  // renderMap timed its own call alone, so opening and finishing the PNG are added to Write. With
  // 2 ms for the header and 5 ms for finish, Write grows by 7 ms.
  times[kWrite] += header + (Clock::now() - finishing);
  return times;
}

}  // namespace terragram
