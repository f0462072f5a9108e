// The engine's one entry point: a window of the terrain, or any region of
// its sample grid, rendered to palette indices, shaped heights or a PNG.
// Every front end (the map command, the tile server, the library's C API)
// renders through these functions, so a sample is the same sample wherever
// it is asked for: a region equals that part of the whole window, bit for
// bit, whatever the SIMD level or the number of threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "image/byte_sink.h"
#include "map/map_render.h"
#include "map/terrain.h"
#include "map/window.h"
#include "run/job_runner.h"

namespace terragram {

// RenderObserver: terragram/terragram.hpp.

// How a render runs. Threads come from `runner` when one is given (the
// caller's pool, shared with other work), otherwise from a pool of
// `threads` threads made for the call.
struct RenderContext {
  unsigned threads = 1;
  JobRunner* runner = nullptr;
  // Once set (from any thread, or a signal handler), the render stops
  // between bands and throws Cancelled (run/interruption.h).
  const std::atomic<bool>* cancel = nullptr;
  RenderObserver* observer = nullptr;
  bool scalar = false;       // the plain reference kernels only (same bits, slower)
  std::size_t bandRows = 0;  // rows per band; 0 picks a size from the row length
};

// The timing lines' stages, in the map command's order; see map_render.h.
using RenderTimes = MapStageTimes;

// Palette indices of `region`, row-major into out[region.rows * region.cols].
RenderTimes renderIndices(const Window& window, const Region& region, SpiralKind spiral,
                          const RenderContext& context, std::uint8_t* out);

// The shaped heights of `region` (the re-levelled noise plus the spiral and
// the plateau ring, single precision): the values quantiseHeight turns into
// the indices. Row-major into out[region.rows * region.cols].
RenderTimes renderHeights(const Window& window, const Region& region, SpiralKind spiral,
                          const RenderContext& context, float* out);

// quantiseHeight, the palette index of one shaped height:
// terragram/terragram.hpp.

// The map command's encoder: zlib's default level, compressed in pieces on
// the context's threads while the rows stream out; the same bytes for any
// thread count. Tiles have their own encoder (formats/tile_images.h).
struct PngOptions {
  int palette = 1;  // palette type 0..15
};

// The whole window as a palette-indexed PNG (size 1 .. kMaxPngSamples) into
// `sink`; the header is written before the render starts, so a sink that
// fails does so at once. The sink is flushed, not committed.
RenderTimes renderPng(const Window& window, SpiralKind spiral, const PngOptions& options,
                      const RenderContext& context, ByteSink& sink);

// The argument checks of renderPng alone (std::invalid_argument naming the
// argument), for callers that must not open an output for a bad request.
void renderPngCheck(const Window& window, SpiralKind spiral, const PngOptions& options);

}  // namespace terragram
