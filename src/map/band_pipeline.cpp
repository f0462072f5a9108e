#include "map/band_pipeline.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "image/interruption.h"

namespace terragram {
namespace {

class Pipeline {
 public:
  Pipeline(std::size_t bands, std::size_t slots, const BandRenderer& render,
           const std::atomic<bool>* cancel)
      : bands_(bands), slots_(slots), render_(render), cancel_(cancel), ready_(slots, false) {}

  // Stops and joins every worker, also when the writer leaves by an exception.
  ~Pipeline() {
    fail(nullptr);
    for (std::thread& t : workers_) t.join();
  }

  void start(unsigned threads) {
    workers_.reserve(threads);
    for (unsigned id = 0; id < threads; ++id) workers_.emplace_back([this, id] { work(id); });
  }

  void writeAll(const BandWriter& write) {
    for (std::size_t band = 0; band < bands_; ++band) {
      const std::size_t slot = band % slots_;
      {
        std::unique_lock lock(mutex_);
        bandReady_.wait(lock, [&] { return stopped_ || ready_[slot]; });
        if (stopped_) break;
      }
      try {
        throwIfInterrupted(cancel_);
        write(band, slot);
      } catch (...) {
        fail(std::current_exception());
        break;
      }
      {
        std::lock_guard lock(mutex_);
        ready_[slot] = false;
        ++written_;
      }
      slotFree_.notify_all();
    }
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void work(unsigned id) {
    for (;;) {
      std::size_t band;
      {
        std::unique_lock lock(mutex_);
        // Band k reuses the slot of band k - slots, so it waits until that
        // one has been written.
        slotFree_.wait(lock, [&] { return stopped_ || next_ >= bands_ || next_ < written_ + slots_; });
        if (stopped_ || next_ >= bands_) return;
        band = next_++;
      }
      try {
        throwIfInterrupted(cancel_);
        render_(id, band, band % slots_);
      } catch (...) {
        fail(std::current_exception());
        return;
      }
      {
        std::lock_guard lock(mutex_);
        ready_[band % slots_] = true;
      }
      bandReady_.notify_one();
    }
  }

  // Records the first error (if any) and stops everyone.
  void fail(std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      if (error && !error_) error_ = error;
      stopped_ = true;
    }
    slotFree_.notify_all();
    bandReady_.notify_all();
  }

  const std::size_t bands_;
  const std::size_t slots_;
  const BandRenderer& render_;
  const std::atomic<bool>* const cancel_;
  std::vector<std::thread> workers_;

  std::mutex mutex_;
  std::condition_variable slotFree_;   // workers wait here for a slot
  std::condition_variable bandReady_;  // the writer waits here for its next band
  std::vector<bool> ready_;            // per slot: holds a finished, unwritten band
  std::size_t next_ = 0;               // next band to hand to a worker
  std::size_t written_ = 0;            // bands written so far
  bool stopped_ = false;
  std::exception_ptr error_;
};

}  // namespace

void runBandPipeline(std::size_t bands, unsigned threads, std::size_t slots,
                     const BandRenderer& render, const BandWriter& write,
                     const std::atomic<bool>* cancel) {
  if (threads <= 1 || bands <= 1 || slots < 2) {
    for (std::size_t band = 0; band < bands; ++band) {
      throwIfInterrupted(cancel);
      render(0, band, 0);
      write(band, 0);
    }
    return;
  }
  Pipeline pipeline(bands, slots, render, cancel);
  pipeline.start(threads);
  pipeline.writeAll(write);
}

}  // namespace terragram
