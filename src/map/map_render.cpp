/*
 * Renders a map in bands of rows, with xs giving the rows and ys the columns. For each band a
 * worker fills the height grid with noise, then runs the remaining kernels over the same
 * TerrainBand, so each one works on what the earlier ones left. Float grids and stage times belong
 * to a worker, while pixel buffers belong to a pipeline slot, unless the caller supplies whole-map
 * targets. Finished bands go to writeRows, and the workers' times are finally merged into one set
 * of stage times.
 */
#include "map/map_render.h"

#include <algorithm>
#include <memory>

#include "run/band_pipeline.h"
#include "map/terrain_fast.h"
#include "run/worker_pool.h"
#include "noise/SimplexNoise.h"
#include "noise/noise_simd.h"

namespace terragram {
namespace {

using Clock = std::chrono::steady_clock;

// About this many cells per band: large enough to amortise the per-band
// overhead, small enough that a band's working grids stay in cache-sized
// pieces and many bands keep every thread busy.
constexpr std::size_t kBandCells = std::size_t{1} << 17;
constexpr std::size_t kMaxBandRows = 32;

std::size_t bandRowsFor(std::size_t cols, std::size_t requested) {
  if (requested != 0) return requested;
  // With 8192 columns this gives 131072 / 8192 = 16 rows; 1024 columns would give 128, cut to 32;
  // 200000 columns give 0, raised to 1.
  return std::clamp<std::size_t>(kBandCells / std::max<std::size_t>(cols, 1), 1, kMaxBandRows);
}

// The kernels a band goes through: the plain reference ones, or the SIMD
// ones, which give the same bits.
struct BandKernels {
  // A plain function pointer: free functions and captureless lambdas fit, but the member function
  // fillField needs a lambda around it.
  void (*noiseField)(const SimplexNoise& noise, const float* xs, std::size_t nx, const float* ys,
                     std::size_t ny, int z, float* out);
  void (*polarGrid)(const TerrainBand& band);
  void (*relevel)(const TerrainBand& band);
  void (*spiral)(const TerrainBand& band, SpiralKind kind);
  void (*plateauRing)(const TerrainBand& band);
  void (*quantise)(const TerrainBand& band);
};

BandKernels chooseKernels(bool scalar) {
  if (scalar) {
    return BandKernels{
        [](const SimplexNoise& noise, const float* xs, std::size_t nx, const float* ys,
           std::size_t ny, int z, float* out) { noise.fillField(xs, nx, ys, ny, z, out); },
        polarGrid, relevel, spiral, plateauRing, quantise};
  }
  return BandKernels{fillNoiseField,
                     [](const TerrainBand& band) { polarGridFast(band); },
                     relevelFast,
                     [](const TerrainBand& band, SpiralKind kind) { spiralFast(band, kind); },
                     plateauRingFast,
                     quantiseFast};
}

// Working grids of one rendering thread, reused band after band.
struct BandScratch {
  std::vector<float> height, rho, theta;
};

// Adds the time since the last lap to one stage's total.
class StageClock {
 public:
  explicit StageClock(MapStageTimes& totals) : totals_(totals), last_(Clock::now()) {}
  // Time between two render calls is in no lap, since each call makes its own clock; it ends up in
  // the Write stage.
  void lap(MapStage stage) {
    const Clock::time_point now = Clock::now();
    totals_[static_cast<std::size_t>(stage)] += now - last_;
    last_ = now;
  }

 private:
  MapStageTimes& totals_;
  Clock::time_point last_;
};

}  // namespace

MapStageTimes renderMap(const std::vector<float>& xs, const std::vector<float>& ys,
                        SpiralKind spiralKind, const MapRenderSettings& settings,
                        const MapRowWriter& writeRows, const MapRenderTargets& targets) {
  const Clock::time_point start = Clock::now();
  const std::size_t rows = xs.size();
  const std::size_t cols = ys.size();
  const std::size_t bandRows = bandRowsFor(cols, settings.bandRows);
  // Rounded up so that a partial band counts: 100 rows in bands of 32 make 4 bands, the last with
  // 4 rows.
  const std::size_t bands = (rows + bandRows - 1) / bandRows;
  std::unique_ptr<WorkerPool> ownPool;
  JobRunner* runner = settings.runner;
  if (runner == nullptr) {
    // At least one thread, and no more than there are bands. ownPool keeps this pool alive until
    // the function returns; a runner from the settings is only borrowed.
    ownPool = std::make_unique<WorkerPool>(static_cast<unsigned>(
        std::clamp<std::size_t>(settings.threads, 1, std::max<std::size_t>(bands, 1))));
    runner = ownPool.get();
  }
  const unsigned threads = runner->threads();
  const std::size_t slots = threads > 1 ? 2 * std::size_t{threads} + 2 : 1;
  const BandKernels kernels = chooseKernels(settings.scalar);
  const int z = static_cast<int>(map_seed);

  MapStageTimes setup{};
  StageClock setupClock(setup);
  const SimplexNoise noise(map_octaves, map_gain, map_lacunarity, map_frequency, map_amplitude);
  setupClock.lap(MapStage::Noise);

  // One entry per worker number lets render calls update times and grids without a lock, provided
  // that no two running calls share a number.
  std::vector<MapStageTimes> workerTimes(threads, MapStageTimes{});
  std::vector<BandScratch> scratch(threads);
  std::vector<std::vector<std::uint8_t>> pixels(slots);

  auto render = [&](unsigned worker, std::size_t band, std::size_t slot) {
    StageClock clock(workerTimes[worker]);
    const std::size_t first = band * bandRows;
    const std::size_t count = std::min(bandRows, rows - first);
    BandScratch& s = scratch[worker];
    // Sized for a full band at the worker's first one; a shorter last band uses the front part.
    // rho is tested because height stays empty when the caller supplies heights.
    if (s.rho.empty()) {
      if (targets.heights == nullptr) s.height.resize(bandRows * cols);
      s.rho.resize(bandRows * cols);
      s.theta.resize(bandRows * cols);
    }
    std::uint8_t* out;
    if (targets.indices != nullptr) {
      out = targets.indices + first * cols;
    } else {
      // Kept per slot, not per worker: the pixels must last until they are written, while the
      // worker may already be rendering another band.
      pixels[slot].resize(bandRows * cols);
      out = pixels[slot].data();
    }
    float* height = targets.heights != nullptr ? targets.heights + first * cols : s.height.data();
    clock.lap(MapStage::PolarSetup);

    const TerrainBand b{xs.data() + first, ys.data(), count, cols, height, s.rho.data(),
                        s.theta.data(), out};
    kernels.noiseField(noise, b.xs, count, b.ys, cols, z, b.height);
    clock.lap(MapStage::Noise);
    kernels.polarGrid(b);
    clock.lap(MapStage::PolarGrid);
    kernels.relevel(b);
    clock.lap(MapStage::Relevel);
    kernels.spiral(b, spiralKind);
    clock.lap(MapStage::Spiral);
    kernels.plateauRing(b);
    clock.lap(MapStage::PlateauRing);
    // The lap below runs even when this is skipped, so the stage then counts almost nothing.
    if (targets.quantise) kernels.quantise(b);
    clock.lap(MapStage::Quantise);
  };
  auto write = [&](std::size_t band, std::size_t slot) {
    const std::size_t first = band * bandRows;
    const std::uint8_t* out =
        targets.indices != nullptr ? targets.indices + first * cols : pixels[slot].data();
    writeRows(out, std::min(bandRows, rows - first));
  };
  runBandPipeline(bands, *runner, slots, render, write, settings.cancel);

  MapStageTimes times = setup;
  std::chrono::nanoseconds counted{0};
  for (std::size_t stage = 0; stage < kMapStages; ++stage) {
    if (stage == static_cast<std::size_t>(MapStage::Write)) continue;
    std::chrono::nanoseconds sum{0};
    for (const MapStageTimes& t : workerTimes) sum += t[stage];
    // The mean over the threads approximates elapsed time: four workers with 100 ms each add 100
    // ms, not 400. Setup ran once on the calling thread and counts in full.
    times[stage] += sum / threads;
    counted += times[stage];
  }
  const std::chrono::nanoseconds wall = Clock::now() - start;
  // Write gets the rest of the wall time, waiting included: 50 ms in all with 42 counted leaves 8.
  // The floor at zero keeps it from going negative.
  times[static_cast<std::size_t>(MapStage::Write)] =
      std::max(wall - counted, std::chrono::nanoseconds{0});
  return times;
}

}  // namespace terragram
