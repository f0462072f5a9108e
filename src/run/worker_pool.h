// A fixed set of threads that run posted jobs in the order they were posted.
// The map's bands and the PNG encoder's pieces share one pool, so the
// threads go wherever the work is.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "run/job_runner.h"

namespace terragram {

class WorkerPool final : public JobRunner {
 public:
  // threads <= 1 starts no thread: every job runs inside post().
  explicit WorkerPool(unsigned threads);
  // Runs the jobs still queued, then joins the threads.
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threads() const override { return threads_; }
  void post(Job job) override;

 private:
  void work(unsigned worker);
  void stop();

  const unsigned threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace terragram
