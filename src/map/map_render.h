// The map's rendering pipeline: bands of rows go through the noise field and
// the five shaping stages and reach a row writer in order, so memory stays
// flat whatever the map's size.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "run/job_runner.h"
#include "map/terrain.h"

namespace terragram {

// Fixed parameters of the map's noise field.
inline constexpr std::uint32_t map_octaves = 20;
inline constexpr float map_gain = 0.65f;
inline constexpr float map_lacunarity = 2.06f;
inline constexpr float map_frequency = 0.0009f;
inline constexpr float map_amplitude = 65.0f;
inline constexpr float map_seed = 5867.0f;  // reaches the field as the plane z = 5867

// The work the timing lines 3 to 10 report, in their order.
enum class MapStage {
  Noise,        // generator construction and the noise field
  PolarSetup,   // allocating the per-band working grids
  PolarGrid,
  Relevel,
  Spiral,
  PlateauRing,
  Quantise,
  Write,        // what writing the rows adds to the wall time
};
inline constexpr std::size_t kMapStages = 8;
using MapStageTimes = std::array<std::chrono::nanoseconds, kMapStages>;

struct MapRenderSettings {
  unsigned threads = 1;     // rendering threads; 1 renders and writes on the caller's thread
  bool scalar = false;      // only the plain reference kernels
  std::size_t bandRows = 0; // rows per band; 0 picks a size from the row length
  // Once set, the render stops between bands and throws Cancelled
  // (run/interruption.h). May be set from any thread or a signal handler.
  const std::atomic<bool>* cancel = nullptr;
  // Renders on these threads instead of `threads` of its own, so that the
  // row writer can hand work to the same threads (e.g. PNG compression).
  JobRunner* runner = nullptr;
};

// Receives `rows` finished rows of `cols` palette indices each, row-major;
// called on the caller's thread for the rows of the map from top to bottom.
// It may post jobs to the settings' runner.
using MapRowWriter = std::function<void(const std::uint8_t* pixels, std::size_t rows)>;

// Where the bands land besides the row writer. Each non-null pointer is a
// row-major grid of xs.size() rows by ys.size() columns that the rendering
// threads fill in place: the shaped heights (the values quantisation reads)
// and the palette indices. Without `quantise` the indices are not computed
// (the writer then sees unspecified bytes).
struct MapRenderTargets {
  float* heights = nullptr;
  std::uint8_t* indices = nullptr;
  bool quantise = true;
};

// Renders the map whose rows follow `xs` and whose columns follow `ys`.
//
// Timing: with several threads each stage's time is summed over all bands
// and divided by the number of rendering threads, i.e. it is the wall time
// the stage would take if it ran alone on the pool. Write is what remains of
// the wall time of the whole call once the other stages are counted: the
// time by which writing held the map up. So the eight values add up to the
// call's wall time; on one thread Write is simply the time spent writing.
MapStageTimes renderMap(const std::vector<float>& xs, const std::vector<float>& ys,
                        SpiralKind spiral, const MapRenderSettings& settings,
                        const MapRowWriter& writeRows, const MapRenderTargets& targets = {});

}  // namespace terragram
