// Process-wide knobs read once from the environment:
//   TERRAGRAM_THREADS=N   number of rendering threads (default: all hardware threads;
//                         anything but a positive number keeps it, with a warning)
//   TERRAGRAM_SIMD=scalar use the plain reference code paths only
#pragma once

namespace terragram {

struct RuntimeConfig {
  unsigned threads = 1;
  bool scalar = false;
};

const RuntimeConfig& runtimeConfig();

}  // namespace terragram
