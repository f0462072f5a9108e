/*
 * Jobs pass from post through one mutex-guarded queue to workers that sleep on a condition
 * variable. With one thread there is no queue, and post runs the job itself. Stopping sets a flag,
 * wakes every worker and joins them.
 */
#include "run/worker_pool.h"

#include <terragram/terragram.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

namespace terragram {

WorkerPool::WorkerPool(unsigned threads) : threads_(std::max(threads, 1u)) {
  if (threads_ == 1) return;
  workers_.reserve(threads_);
  try {
    for (unsigned id = 0; id < threads_; ++id) workers_.emplace_back([this, id] { work(id); });
  } catch (const std::system_error& e) {
    // The destructor does not run when the constructor throws, and destroying a joinable thread
    // would terminate the process, so those already started are joined here.
    stop();
    throw ThreadsNotStarted(e.code(), threads_);
  } catch (...) {
    stop();
    throw;
  }
}

// The system's own text, as std::thread gives it: callers that name the
// thread count say so themselves.
ThreadsNotStarted::ThreadsNotStarted(std::error_code code, unsigned requested)
    : std::system_error(code), requested_(requested) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void WorkerPool::post(Job job) {
  if (threads_ == 1) {
    job(0);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::work(unsigned worker) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closing, and nothing left to run
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run without the lock, so that other workers can take jobs meanwhile and this job may post
    // more.
    job(worker);
  }
}

}  // namespace terragram
