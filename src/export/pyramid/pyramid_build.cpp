/*
 * Renders tiles in parallel while the calling thread adds them to the archive in the walker's
 * order. Workers take a tile and its number under the mutex, render unlocked and leave the result
 * in a ring of slots; the calling thread empties the slots by number and so makes room for more.
 * The one mutex guards the walker, the slots, both counters, the stop flag and the first render
 * failure.
 */
#include "export/pyramid/pyramid_build.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace terragram::exporter {
namespace {

struct Slot {
  PyramidTile tile;
  std::string png;
  bool ready = false;
};

}  // namespace

void buildPyramid(const TileSet& set, TileSet::Part part, const TileRenderer& render,
                  unsigned threads, TileArchive& archive, const TileProgress& progress) {
  if (threads <= 1) {
    TileSet::Walker walker(set, part);
    std::uint64_t done = 0;
    while (const auto tile = walker.next()) {
      archive.add(*tile, render(*tile));
      if (progress) progress(++done);
    }
    return;
  }
  const std::size_t window = std::size_t{4} * threads;
  std::vector<Slot> slots(window);
  std::mutex mutex;
  std::condition_variable tileReady, slotFree;
  TileSet::Walker walker(set, part);
  std::uint64_t taken = 0, written = 0;
  bool stop = false;
  std::exception_ptr failure;

  const auto work = [&] {
    std::unique_lock lock(mutex);
    while (!stop) {
      // Tile n uses slot n % window, so it must wait until tile n - window is in the archive. With
      // 2 threads the window is 8, and tile 8 can take slot 0 only once tile 0 is written.
      slotFree.wait(lock, [&] { return stop || taken < written + window; });
      if (stop) break;
      const std::optional<PyramidTile> tile = walker.next();
      if (!tile) break;
      Slot& slot = slots[taken % window];
      ++taken;
      lock.unlock();
      std::string png;
      std::exception_ptr error;
      try {
        png = render(*tile);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      // The first error is kept. Both conditions are signalled because the writer and other
      // workers may be asleep.
      if (error) {
        if (!failure) failure = error;
        stop = true;
        tileReady.notify_all();
        slotFree.notify_all();
        break;
      }
      slot.tile = *tile;
      slot.png = std::move(png);
      slot.ready = true;
      tileReady.notify_all();
    }
  };
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back(work);

  std::exception_ptr writeFailure;
  try {
    for (std::uint64_t i = 0; i < part.size; ++i) {
      Slot* slot = &slots[i % window];
      std::string png;
      PyramidTile tile;
      {
        std::unique_lock lock(mutex);
        tileReady.wait(lock, [&] { return stop || slot->ready; });
        // An unready slot here means that rendering stopped; a tile already finished is still
        // written.
        if (!slot->ready) break;
        png.swap(slot->png);
        tile = slot->tile;
        slot->ready = false;
      }
      // Added outside the lock so that workers can go on meanwhile. written rises only afterwards,
      // which keeps the number of tiles in memory bounded.
      archive.add(tile, png);
      {
        std::lock_guard lock(mutex);
        ++written;
      }
      slotFree.notify_all();
      if (progress) progress(i + 1);
    }
  } catch (...) {
    writeFailure = std::current_exception();
  }
  {
    // After a failed write, workers may be waiting for slots that will not come free, so they must
    // be stopped and woken before the join.
    std::lock_guard lock(mutex);
    stop = true;
  }
  slotFree.notify_all();
  for (std::thread& t : workers) t.join();
  if (writeFailure) std::rethrow_exception(writeFailure);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace terragram::exporter
