/*
 * Renders tiles on a pool of threads, with one job per key however many requests want it.
 * request() answers from the cache, joins a job in jobs_ or queues a new one; a worker takes it,
 * renders, caches the tile and calls finish(), which fills in the waiters and wakes them. mutex_
 * guards the queue, the table, the counts and the waiters' links, but is not held during a render
 * or a wake-up.
 */
#include "explore/tile_service.h"

#include <algorithm>
#include <cstdio>

namespace terragram::explore {

// Shared by the queue and the table. waitingJobs_ counts jobs neither started nor dropped, so it
// can be less than the queue's length.
struct Job {
  TileKey key;
  std::vector<TileWaiter*> waiters;
  bool started = false;
  bool dropped = false;
};

namespace {

// Copied out under the lock, so that waking does not read a waiter after the lock is released.
struct Wakeup {
  void (*wake)(void*);
  void* arg;
};

void wakeAll(const std::vector<Wakeup>& wakeups) {
  for (const Wakeup& w : wakeups) w.wake(w.arg);
}

}  // namespace

TileService::TileService(unsigned threads, std::size_t queueLimit, TileCache& cache,
                         Renderer render)
    : cache_(cache), render_(std::move(render)), queueLimit_(queueLimit) {
  threads_.reserve(threads);
  // At least one thread, or queued jobs would never run.
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { work(); });
}

TileService::~TileService() { stop(); }

TileService::Outcome TileService::request(const TileKey& key, TileWaiter& waiter) {
  if (std::shared_ptr<const EncodedTile> hit = cache_.find(key.packed())) {
    waiter.tile = std::move(hit);
    return Outcome::Ready;
  }
  std::lock_guard lock(mutex_);
  if (stopping_) return Outcome::Stopped;
  // Looked up again under the lock: a render may have just finished.
  if (std::shared_ptr<const EncodedTile> hit = cache_.find(key.packed())) {
    waiter.tile = std::move(hit);
    return Outcome::Ready;
  }
  std::shared_ptr<Job>& job = jobs_[key.packed()];
  if (job) {
    ++stats_.joined;
  } else {
    // Only new jobs count against the limit: with a limit of 2 and two waiting, a third key is
    // refused but a request for either of the two still joins. The lookup above made an empty
    // slot, which must be erased again.
    if (waitingJobs_ >= queueLimit_) {
      jobs_.erase(key.packed());
      ++stats_.refused;
      return Outcome::Full;
    }
    job = std::make_shared<Job>();
    job->key = key;
    queue_.push_back(job);
    ++waitingJobs_;
    ready_.notify_one();
  }
  job->waiters.push_back(&waiter);
  waiter.waiting = true;
  waiter.job = job.get();
  return Outcome::Queued;
}

bool TileService::cancel(TileWaiter& waiter) {
  std::lock_guard lock(mutex_);
  if (!waiter.waiting) return false;
  Job& job = *waiter.job;
  job.waiters.erase(std::find(job.waiters.begin(), job.waiters.end(), &waiter));
  waiter.waiting = false;
  waiter.job = nullptr;
  // A started job runs on and its tile is cached. A dropped one stays in queue_ for work() to
  // skip, while leaving the table lets a new request for the key queue a fresh job.
  if (job.waiters.empty() && !job.started && !job.dropped) {
    job.dropped = true;
    --waitingJobs_;
    ++stats_.dropped;
    jobs_.erase(job.key.packed());
  }
  return true;
}

void TileService::finish(Job& job, std::shared_ptr<const EncodedTile> tile,
                         const HttpError& error) {
  std::vector<Wakeup> wakeups;
  {
    std::lock_guard lock(mutex_);
    for (TileWaiter* w : job.waiters) {
      w->tile = tile;
      w->error = error;
      w->waiting = false;
      w->job = nullptr;
      wakeups.push_back({w->wake, w->arg});
    }
    job.waiters.clear();
    const auto it = jobs_.find(job.key.packed());
    if (it != jobs_.end() && it->second.get() == &job) jobs_.erase(it);
  }
  // Outside the lock, since a callback that called request() or cancel() would deadlock on mutex_.
  wakeAll(wakeups);
}

void TileService::work() {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      if (job->dropped) continue;
      job->started = true;
      --waitingJobs_;
    }
    std::shared_ptr<const EncodedTile> tile;
    // Handed to the waiters even on success, so they must look at the tile first; the error counts
    // only when that is null.
    HttpError error{500, "the tile could not be rendered"};
    try {
      std::string png = render_(job->key);
      auto encoded = std::make_shared<EncodedTile>();
      encoded->etag = entityTag(png);
      encoded->png = std::move(png);
      tile = std::move(encoded);
      // Cached before the job leaves the table, so a new request finds one
      // or the other.
      cache_.insert(job->key.packed(), tile);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "terragram-explore: tile %d/%d/%d of palette %d: %s\n", job->key.z,
                   job->key.x, job->key.y, job->key.palette, e.what());
      tile = nullptr;
    }
    {
      std::lock_guard lock(mutex_);
      ++stats_.rendered;
    }
    finish(*job, tile, error);
  }
}

void TileService::stop() {
  std::vector<std::shared_ptr<Job>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    for (std::shared_ptr<Job>& job : queue_) {
      // Dropped jobs have no waiters left to tell.
      if (!job->dropped) dropped.push_back(std::move(job));
    }
    queue_.clear();
    waitingJobs_ = 0;
    ready_.notify_all();
  }
  for (const std::shared_ptr<Job>& job : dropped) {
    finish(*job, nullptr, HttpError{503, "the server is shutting down"});
  }
  // Joined without the lock, because a worker still rendering needs it to finish its job and wake
  // its waiters.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

TileServiceStats TileService::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

std::size_t TileService::queued() const {
  std::lock_guard lock(mutex_);
  return waitingJobs_;
}

}  // namespace terragram::explore
