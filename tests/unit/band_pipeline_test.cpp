// The band pipeline: order of writing, bounded slots, and failures on either
// side reaching the caller with every thread joined.
#include "run/band_pipeline.h"

#include "run/interruption.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "run/worker_pool.h"

namespace terragram {
namespace {

// Renders band k as the value k into its slot, with a small, band-dependent
// delay so that bands finish out of order.
struct Recorder {
  std::vector<std::size_t> slotContents;
  std::vector<std::size_t> written;
  std::mutex mutex;
  std::set<std::thread::id> renderThreads;
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};

  explicit Recorder(std::size_t slots) : slotContents(slots, ~std::size_t{0}) {}

  BandRenderer renderer(std::size_t throwAt = ~std::size_t{0}) {
    return [this, throwAt](unsigned, std::size_t band, std::size_t slot) {
      {
        std::lock_guard lock(mutex);
        renderThreads.insert(std::this_thread::get_id());
      }
      if (band == throwAt) throw std::runtime_error("render failed at band " + std::to_string(band));
      std::this_thread::sleep_for(std::chrono::microseconds((band * 7919) % 300));
      slotContents[slot] = band;
      const int now = ++inFlight;
      int seen = maxInFlight.load();
      while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
      }
    };
  }

  BandWriter writer(std::size_t throwAt = ~std::size_t{0}) {
    return [this, throwAt](std::size_t band, std::size_t slot) {
      if (band == throwAt) throw std::runtime_error("write failed");
      written.push_back(slotContents[slot]);
      --inFlight;
    };
  }
};

class BandPipelineThreads : public ::testing::TestWithParam<unsigned> {};

TEST_P(BandPipelineThreads, WritesEveryBandInOrderWithinTheSlots) {
  const unsigned threads = GetParam();
  const std::size_t bands = 200;
  const std::size_t slots = threads > 1 ? 2 * threads + 2 : 1;
  Recorder recorder(slots);
  runBandPipeline(bands, threads, slots, recorder.renderer(), recorder.writer());
  ASSERT_EQ(recorder.written.size(), bands);
  for (std::size_t k = 0; k < bands; ++k) EXPECT_EQ(recorder.written[k], k);
  // Finished but unwritten bands never exceed the slots.
  EXPECT_LE(recorder.maxInFlight.load(), static_cast<int>(slots));
  if (threads == 1) {
    EXPECT_EQ(recorder.renderThreads.count(std::this_thread::get_id()), 1u);
  } else {
    EXPECT_EQ(recorder.renderThreads.count(std::this_thread::get_id()), 0u);
  }
}

TEST_P(BandPipelineThreads, RendererFailureReachesTheCaller) {
  const unsigned threads = GetParam();
  const std::size_t slots = threads > 1 ? 2 * threads + 2 : 1;
  Recorder recorder(slots);
  EXPECT_THROW(
      {
        try {
          runBandPipeline(100, threads, slots, recorder.renderer(37), recorder.writer());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "render failed at band 37");
          throw;
        }
      },
      std::runtime_error);
  // Nothing at or after the failing band was written.
  EXPECT_LE(recorder.written.size(), 37u);
  for (std::size_t k = 0; k < recorder.written.size(); ++k) EXPECT_EQ(recorder.written[k], k);
}

TEST_P(BandPipelineThreads, WriterFailureStopsTheRenderers) {
  const unsigned threads = GetParam();
  const std::size_t slots = threads > 1 ? 2 * threads + 2 : 1;
  Recorder recorder(slots);
  EXPECT_THROW(runBandPipeline(1000, threads, slots, recorder.renderer(), recorder.writer(5)),
               std::runtime_error);
  EXPECT_EQ(recorder.written.size(), 5u);
  // Renderers stopped within the slots beyond the failing band.
  EXPECT_LE(recorder.maxInFlight.load(), static_cast<int>(slots));
}

// The writer hands work of its own to the rendering threads and waits for
// it (as the PNG encoder does with its pieces): the pool takes it between
// bands, so the pipeline never stalls, and every job runs on a pool thread.
TEST_P(BandPipelineThreads, WriterJobsShareTheRenderingThreads) {
  const unsigned threads = GetParam();
  const std::size_t slots = threads > 1 ? 2 * threads + 2 : 1;
  const std::size_t bands = 120;
  WorkerPool pool(threads);
  Recorder recorder(slots);
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::size_t> jobResults;
  std::set<std::thread::id> jobThreads;
  const BandWriter write = recorder.writer();
  runBandPipeline(bands, pool, slots, recorder.renderer(), [&](std::size_t band, std::size_t slot) {
    write(band, slot);
    pool.post([&, band](unsigned worker) {
      EXPECT_LT(worker, threads);
      std::lock_guard lock(mutex);
      jobResults.push_back(band);
      jobThreads.insert(std::this_thread::get_id());
      done.notify_all();
    });
    // Every third band, wait for all jobs so far, the worst case for a pool
    // that could not run them while bands are queued.
    if (band % 3 == 0) {
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return jobResults.size() == band + 1; });
    }
  });
  {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return jobResults.size() == bands; });
  }
  ASSERT_EQ(recorder.written.size(), bands);
  for (std::size_t k = 0; k < bands; ++k) EXPECT_EQ(recorder.written[k], k);
  EXPECT_EQ(jobThreads.count(std::this_thread::get_id()), threads == 1 ? 1u : 0u);
}

TEST_P(BandPipelineThreads, CancellationStopsWithinTheSlots) {
  const unsigned threads = GetParam();
  const std::size_t slots = threads > 1 ? 2 * threads + 2 : 1;
  Recorder recorder(slots);
  std::atomic<bool> cancel{false};
  const BandRenderer render = recorder.renderer();
  std::atomic<std::size_t> started{0};
  const BandRenderer cancelling = [&](unsigned worker, std::size_t band, std::size_t slot) {
    ++started;
    if (band == 20) cancel = true;
    render(worker, band, slot);
  };
  EXPECT_THROW(runBandPipeline(100000, threads, slots, cancelling, recorder.writer(), &cancel),
               Cancelled);
  // Bands already under way may finish, nothing new starts.
  EXPECT_LE(started.load(), 21u + threads);
  EXPECT_LE(recorder.written.size(), 21u + slots);
  for (std::size_t k = 0; k < recorder.written.size(); ++k) EXPECT_EQ(recorder.written[k], k);
}

TEST_P(BandPipelineThreads, CancelledBeforeTheStartDoesNothing) {
  const unsigned threads = GetParam();
  Recorder recorder(2 * threads + 2);
  std::atomic<bool> cancel{true};
  EXPECT_THROW(runBandPipeline(50, threads, 2 * threads + 2, recorder.renderer(), recorder.writer(),
                               &cancel),
               Cancelled);
  EXPECT_TRUE(recorder.renderThreads.empty());
  EXPECT_TRUE(recorder.written.empty());
}

INSTANTIATE_TEST_SUITE_P(Threads, BandPipelineThreads, ::testing::Values(1u, 2u, 3u, 7u));

TEST(BandPipeline, NoBandsWritesNothing) {
  Recorder recorder(4);
  runBandPipeline(0, 3, 8, recorder.renderer(), recorder.writer());
  EXPECT_TRUE(recorder.written.empty());
}

}  // namespace
}  // namespace terragram
