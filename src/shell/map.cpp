#include "shell/map.h"

#include <chrono>
#include <iostream>
#include <memory>

#include "run/interruption.h"
#include "image/output_file.h"
#include "image/png_writer.h"
#include "input/conversions.h"
#include "shell/map_arguments.h"
#include "map/map_render.h"
#include "map/palette.h"
#include "shell/runtime_config.h"
#include "run/worker_pool.h"
#include "terminal/progress.h"

namespace terragram {
namespace {

using Clock = std::chrono::steady_clock;

// One line per stage, whole milliseconds, remainder dropped.
void reportTimings(const std::array<std::chrono::nanoseconds, 10>& lines) {
  for (std::chrono::nanoseconds t : lines) {
    std::cerr << std::chrono::duration_cast<std::chrono::milliseconds>(t).count() << '\n'
              << std::flush;
  }
}

}  // namespace

// Tokens: 0 command word (palette digit, spiral variant), 1 output name or
// "-", 2 xmin, 3 ymin, 4 width, 5 tileSize.
//
// Timings use the monotonic clock, so that a change of the system time
// cannot turn a stage's time into nonsense.
void genMap(std::vector<std::string> inList) {
  const Clock::time_point t0 = Clock::now();
  const auto tileSize = fromStr<unsigned short>(inList[5]);
  const std::string& word = inList[0];
  const std::optional<int> digit = paletteDigit(word);
  const png::palette palette = genColorMap(digit.value_or(1));
  if (digit) std::cerr << "Using colormap " << *digit << '\n' << std::flush;
  const Clock::time_point t1 = Clock::now();

  const auto xmin = fromStr<float>(inList[2]);
  const auto ymin = fromStr<float>(inList[3]);
  const auto width = fromStr<float>(inList[4]);
  const std::vector<float> xs = sampleCoordinates(xmin, width, tileSize);
  const std::vector<float> ys = sampleCoordinates(ymin, width, tileSize);
  const Clock::time_point t2 = Clock::now();

  // One pool renders the bands and compresses the image data, so neither
  // waits for a thread of its own. It outlives the writer, which may still
  // have pieces in its queue when an error unwinds.
  const RuntimeConfig& config = runtimeConfig();
  WorkerPool pool(config.threads);

  // Open the output (and write the PNG header) before the long render, so a
  // bad name or an image the library refuses fails at once. Until commit()
  // nothing is visible under the output's name.
  std::unique_ptr<ByteSink> output = openOutput(inList[1]);
  PngWriter png(*output, tileSize, tileSize, palette, &pool);
  const Clock::time_point opened = Clock::now();

  ProgressReporter progress(tileSize, progressOptionsForStderr(), std::cerr);
  const MapStageTimes stages =
      renderMap(xs, ys, spiralKindOf(word),
                MapRenderSettings{config.threads, config.scalar, 0, &interruptionRequest(), &pool},
                [&png, &progress](const std::uint8_t* pixels, std::size_t rows) {
                  png.writeRows(pixels, rows);
                  progress.advance(rows);
                });
  progress.finish();  // erased before anything else is written

  const Clock::time_point finishing = Clock::now();
  png.finish();
  output->commit();
  const Clock::time_point t10 = Clock::now();

  std::array<std::chrono::nanoseconds, 10> lines{t1 - t0, t2 - t1};
  for (std::size_t i = 0; i < kMapStages; ++i) lines[2 + i] = stages[i];
  lines[9] += (opened - t2) + (t10 - finishing);
  reportTimings(lines);
}

}  // namespace terragram
