#include "shell/map.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "image/output_file.h"
#include "input/conversions.h"
#include "map/render.h"
#include "run/interruption.h"
#include "run/worker_pool.h"
#include "shell/map_arguments.h"
#include "platform/runtime_config.h"
#include "platform/progress_line.h"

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
  if (digit) std::cerr << "Using colormap " << *digit << '\n' << std::flush;
  const Clock::time_point t1 = Clock::now();

  Window window;
  window.xmin = fromStr<float>(inList[2]);
  window.ymin = fromStr<float>(inList[3]);
  window.width = fromStr<float>(inList[4]);
  window.size = tileSize;
  const Clock::time_point t2 = Clock::now();

  const RuntimeConfig& config = runtimeConfig();
  WorkerPool pool(config.threads);
  // Opened before the long render, so a bad name fails at once. Until
  // commit() nothing is visible under the output's name.
  std::unique_ptr<ByteSink> output = openOutput(inList[1]);
  const Clock::time_point opened = Clock::now();

  ProgressLine progress(tileSize);
  RenderContext context;
  context.runner = &pool;
  context.scalar = config.scalar;
  context.cancel = &interruptionRequest();
  context.observer = &progress;
  RenderTimes stages;
  try {
    stages = renderPng(window, spiralKindOf(word), PngOptions{digit.value_or(1)}, context,
                       *output);
  } catch (const std::invalid_argument& e) {
    // A size of 0: as bad a number as any other the user typed.
    throw std::runtime_error(e.what());
  }
  progress.finish();  // erased before anything else is written
  const Clock::time_point finishing = Clock::now();
  output->commit();
  const Clock::time_point t10 = Clock::now();

  std::array<std::chrono::nanoseconds, 10> lines{t1 - t0, t2 - t1};
  for (std::size_t i = 0; i < kMapStages; ++i) lines[2 + i] = stages[i];
  lines[9] += (opened - t2) + (t10 - finishing);
  reportTimings(lines);
}

}  // namespace terragram
