// Runs two builds of the noise kernel in one process, call by call in turns
// (old, new, then new, old), timing each call in CPU time, so that both
// meet the machine's changing speed alike. Prints the ratio of the total
// times (old / new: above 1 when new is faster), the median and quartiles
// of that ratio over windows of 20 pairs of calls, and each side's rate.
// Also checks that both give the same bits, unless told that they differ
// on purpose (bench/hash_bound.sh).
//   harness OLD.so NEW.so TARGET SECONDS [different-bits]
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

using Fill = bool (*)(const char*, float*);
using Count = double (*)();

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Side {
  Fill fill = nullptr;
  Count evaluations = nullptr;
  std::vector<float> out = std::vector<float>(4 * 4096);
  double total = 0.0;
  double window = 0.0;
};

bool load(const char* path, Side& side) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return false;
  }
  side.fill = reinterpret_cast<Fill>(dlsym(library, "kernel_ab_fill"));
  side.evaluations = reinterpret_cast<Count>(dlsym(library, "kernel_ab_evaluations"));
  return side.fill != nullptr && side.evaluations != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const bool different_bits = argc == 6 && std::strcmp(argv[5], "different-bits") == 0;
  if (argc != 5 && !different_bits) {
    std::fprintf(stderr, "usage: harness OLD.so NEW.so TARGET SECONDS [different-bits]\n");
    return 2;
  }
  Side sides[2];
  if (!load(argv[1], sides[0]) || !load(argv[2], sides[1])) return 1;
  const char* target = argv[3];
  for (Side& side : sides) {
    if (!side.fill(target, side.out.data())) {
      std::printf("%s: not run (a build or this processor lacks it)\n", target);
      return 0;
    }
  }
  if (!different_bits &&
      std::memcmp(sides[0].out.data(), sides[1].out.data(), sides[0].out.size() * sizeof(float)) !=
          0) {
    std::printf("%s: the two builds give different bits\n", target);
    return 1;
  }
  const double seconds = std::atof(argv[4]);
  std::vector<double> ratios;
  long pairs = 0;
  const double start = cpuSeconds();
  while (cpuSeconds() - start < seconds) {
    for (int turn = 0; turn < 2; ++turn) {
      Side& side = sides[(turn + pairs) % 2];
      const double before = cpuSeconds();
      side.fill(target, side.out.data());
      const double spent = cpuSeconds() - before;
      side.total += spent;
      side.window += spent;
    }
    if (++pairs % 20 == 0) {
      ratios.push_back(sides[0].window / sides[1].window);
      sides[0].window = sides[1].window = 0.0;
    }
  }
  if (ratios.empty()) {
    std::printf("%s: too short a run\n", target);
    return 1;
  }
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  const double evaluations = sides[0].evaluations() * static_cast<double>(pairs) / 1e6;
  std::printf(
      "%-6s old/new %.3f  median window %.3f (quartiles %.3f to %.3f, %zu windows)  "
      "M evals per CPU second: old %.0f new %.0f\n",
      target, sides[0].total / sides[1].total, ratios[n / 2], ratios[n / 4], ratios[3 * n / 4], n,
      evaluations / sides[0].total, evaluations / sides[1].total);
}
