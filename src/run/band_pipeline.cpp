#include "run/band_pipeline.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "run/interruption.h"
#include "run/worker_pool.h"

namespace terragram {
namespace {

class Pipeline {
 public:
  Pipeline(JobRunner& runner, std::size_t bands, std::size_t slots, const BandRenderer& render,
           const std::atomic<bool>* cancel)
      : runner_(runner),
        bands_(bands),
        slots_(slots),
        render_(render),
        cancel_(cancel),
        ready_(slots, false) {}

  // Render jobs point into this object: it lives until the last has ended,
  // also when the writer leaves by an exception.
  ~Pipeline() {
    fail(nullptr);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ == 0; });
  }

  void run(const BandWriter& write) {
    for (std::size_t band = 0; band < bands_ && band < slots_; ++band) post(band);
    for (std::size_t band = 0; band < bands_; ++band) {
      const std::size_t slot = band % slots_;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || ready_[slot]; });
        if (stopped_) break;
      }
      try {
        throwIfCancelled(cancel_);
        write(band, slot);
      } catch (...) {
        fail(std::current_exception());
        break;
      }
      {
        std::lock_guard lock(mutex_);
        ready_[slot] = false;
      }
      // Band k + slots reuses the slot band k has just left.
      if (band + slots_ < bands_) post(band + slots_);
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ == 0; });
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void post(std::size_t band) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    try {
      runner_.post([this, band](unsigned worker) { render(worker, band); });
    } catch (...) {
      finished(std::current_exception(), band, false);
      throw;
    }
  }

  void render(unsigned worker, std::size_t band) noexcept {
    bool stopped;
    {
      std::lock_guard lock(mutex_);
      stopped = stopped_;
    }
    std::exception_ptr error;
    if (!stopped) {
      try {
        throwIfCancelled(cancel_);
        render_(worker, band, band % slots_);
      } catch (...) {
        error = std::current_exception();
      }
    }
    finished(error, band, !stopped && !error);
  }

  // Notifies under the lock: once the last job lets go of it, the caller
  // may return and the pipeline is gone.
  void finished(std::exception_ptr error, std::size_t band, bool rendered) {
    std::lock_guard lock(mutex_);
    if (rendered) ready_[band % slots_] = true;
    if (error) {
      if (!error_) error_ = error;
      stopped_ = true;
    }
    --running_;
    changed_.notify_all();
  }

  // Records the first error (if any) and stops the rendering.
  void fail(std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      if (error && !error_) error_ = error;
      stopped_ = true;
    }
    changed_.notify_all();
  }

  JobRunner& runner_;
  const std::size_t bands_;
  const std::size_t slots_;
  const BandRenderer& render_;
  const std::atomic<bool>* const cancel_;

  std::mutex mutex_;
  std::condition_variable changed_;  // a band finished, or the pipeline stopped
  std::vector<bool> ready_;          // per slot: holds a finished, unwritten band
  std::size_t running_ = 0;          // render jobs posted and not yet ended
  bool stopped_ = false;
  std::exception_ptr error_;
};

}  // namespace

void runBandPipeline(std::size_t bands, JobRunner& runner, std::size_t slots,
                     const BandRenderer& render, const BandWriter& write,
                     const std::atomic<bool>* cancel) {
  if (runner.threads() <= 1 || bands <= 1 || slots < 2) {
    for (std::size_t band = 0; band < bands; ++band) {
      throwIfCancelled(cancel);
      render(0, band, 0);
      write(band, 0);
    }
    return;
  }
  Pipeline pipeline(runner, bands, slots, render, cancel);
  pipeline.run(write);
}

void runBandPipeline(std::size_t bands, unsigned threads, std::size_t slots,
                     const BandRenderer& render, const BandWriter& write,
                     const std::atomic<bool>* cancel) {
  WorkerPool pool(threads);
  runBandPipeline(bands, pool, slots, render, write, cancel);
}

}  // namespace terragram
