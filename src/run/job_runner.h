// Something that runs short jobs on other threads. The PNG encoder hands it
// the compression of finished pieces of the image; the map renderer its bands.
#pragma once

#include <functional>

namespace terragram {

class JobRunner {
 public:
  // `worker` (0 .. threads()-1) names the thread that runs the job, so that
  // per-thread scratch memory can be kept by the job's owner.
  using Job = std::function<void(unsigned worker)>;

  virtual ~JobRunner() = default;
  // How many jobs may run at once; 1 means jobs run on the posting thread.
  virtual unsigned threads() const = 0;
  // Runs the job some time later, or at once when threads() is 1. A job must
  // not throw: it keeps its own failures for its owner to find.
  virtual void post(Job job) = 0;
};

}  // namespace terragram
