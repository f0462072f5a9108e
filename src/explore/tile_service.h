// Tiles on demand: a cache in front of a bounded queue and a fixed pool of
// rendering threads. Requests for a tile already queued or rendering join
// that one render; a request whose client has gone is taken off its job,
// and a job nobody waits for any more is dropped before it starts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "explore/routes.h"
#include "explore/tile_cache.h"

namespace terragram::explore {

// One request's stake in a tile. It must stay alive while it waits, that
// is until `wake` has been called or `cancel` has returned true.
struct TileWaiter {
  // Called on a rendering thread once `tile` (or `error`) is set; the
  // waiter is not touched by the service after `wake` starts.
  void (*wake)(void* arg) = nullptr;
  void* arg = nullptr;

  std::shared_ptr<const EncodedTile> tile;
  HttpError error;  // when tile is null

 private:
  friend class TileService;
  bool waiting = false;
  struct Job* job = nullptr;
};

struct TileServiceStats {
  std::uint64_t rendered = 0;  // renders finished
  std::uint64_t joined = 0;    // requests that joined a render already queued or running
  std::uint64_t dropped = 0;   // queued renders dropped because every client went away
  std::uint64_t refused = 0;   // requests refused because the queue was full
};

class TileService {
 public:
  using Renderer = std::function<std::string(const TileKey&)>;

  // `queueLimit` bounds the renders waiting for a thread.
  TileService(unsigned threads, std::size_t queueLimit, TileCache& cache, Renderer render);
  ~TileService();
  TileService(const TileService&) = delete;
  TileService& operator=(const TileService&) = delete;

  enum class Outcome { Ready, Queued, Full, Stopped };
  // Ready: waiter.tile is set now (from the cache) and wake is never called.
  // Queued: wake will be called once. Full, Stopped: nothing was queued.
  Outcome request(const TileKey& key, TileWaiter& waiter);

  // The waiter's client has gone. True if it was still waiting: then it is
  // never woken and may be freed. False if it was already woken or is being
  // woken: wake is (or was) called as promised.
  bool cancel(TileWaiter& waiter);

  // Drops every queued render, waking its waiters with 503, lets running
  // ones finish and joins the threads. Idempotent.
  void stop();

  TileServiceStats stats() const;
  std::size_t queued() const;

 private:
  void work();
  void finish(Job& job, std::shared_ptr<const EncodedTile> tile, const HttpError& error);

  TileCache& cache_;
  Renderer render_;
  std::size_t queueLimit_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Job>> jobs_;  // queued or running
  std::size_t waitingJobs_ = 0;  // queued, not dropped
  bool stopping_ = false;
  TileServiceStats stats_;
  std::vector<std::thread> threads_;
};

}  // namespace terragram::explore
