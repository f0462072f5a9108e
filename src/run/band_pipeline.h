// Runs numbered bands of work on a pool of threads and hands the finished
// ones, strictly in order, to a single writer on the calling thread. At most
// `slots` bands are finished-but-unwritten or in the making at once, so
// memory stays bounded however many bands there are.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "run/job_runner.h"

namespace terragram {

// Fills slot `slot` with band `band`; `worker` (0 .. threads-1) names the
// thread, so that per-thread scratch memory can be kept by the caller.
using BandRenderer = std::function<void(unsigned worker, std::size_t band, std::size_t slot)>;
// Consumes band `band` from slot `slot`; called for bands 0, 1, 2 ... in order.
using BandWriter = std::function<void(std::size_t band, std::size_t slot)>;

// With a runner of one thread (or slots < 2) everything runs on the calling
// thread, band by band, through slot 0 only. Otherwise the runner's threads
// render while the calling thread writes; the writer may post jobs of its
// own to the same runner. The first exception thrown by a renderer or the
// writer stops the rendering; once no render job of this call is left
// running it is rethrown here, and no band after the failing one is written.
//
// Once `cancel` (if given) is set, no further band is started or written and
// the call throws Cancelled (run/interruption.h), likewise once no
// render job is left running.
void runBandPipeline(std::size_t bands, JobRunner& runner, std::size_t slots,
                     const BandRenderer& render, const BandWriter& write,
                     const std::atomic<bool>* cancel = nullptr);

// The same on a pool of `threads` threads of its own.
void runBandPipeline(std::size_t bands, unsigned threads, std::size_t slots,
                     const BandRenderer& render, const BandWriter& write,
                     const std::atomic<bool>* cancel = nullptr);

}  // namespace terragram
