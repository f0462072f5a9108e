// Times terragram::renderHeights of one window through the library's C++
// interface: RUNS renders, one line of nanoseconds each. The Python
// module's benchmark (heights_vs_api.py) runs it between its own renders.
//
//   api_heights_timer XMIN YMIN WIDTH SIZE RUNS THREADS
#include <terragram/terragram.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: api_heights_timer XMIN YMIN WIDTH SIZE RUNS THREADS\n");
    return 2;
  }
  const terragram::Window window{std::strtof(argv[1], nullptr), std::strtof(argv[2], nullptr),
                                 std::strtof(argv[3], nullptr),
                                 std::strtoull(argv[4], nullptr, 10)};
  const int runs = std::atoi(argv[5]);
  terragram::RenderOptions options;
  options.threads = static_cast<unsigned>(std::strtoul(argv[6], nullptr, 10));
  std::unique_ptr<float[]> out;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // Like the module, a fresh uninitialised buffer each time, as numpy's.
    std::unique_ptr<float[]> fresh(new float[window.size * window.size]);
    terragram::renderHeights(window, terragram::wholeWindow(window),
                             terragram::SpiralKind::Logarithmic, fresh.get(), options);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    out.swap(fresh);
    std::printf("%lld\n", static_cast<long long>(ns));
  }
  return out != nullptr || runs == 0 ? 0 : 1;
}
