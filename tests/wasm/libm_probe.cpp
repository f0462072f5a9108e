// The C library's mathematics as the engine calls it, over arguments of the
// kinds the engine passes: atan2 and sqrt of sample coordinates (the polar
// grid), log of radii and sin of spiral phases (the spiral), pow of
// 1 + sin with the spiral's sharpness. Built twice, natively (glibc) and
// for WebAssembly (Emscripten's libc), so that tests/wasm/libm.test.mjs can
// compare the two bit for bit.
//
//   libm_probe FILE            writes every result to FILE as little-endian
//                              doubles: function by function (in the order
//                              `libm_probe --list` prints), block by block
//   libm_probe FUNCTION BLOCK  that block in full, one line per argument:
//                              "<arguments' bits> <result's bits>" in hexadecimal
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlock = 4096;
constexpr std::size_t kBlocks = 256;  // 1 Mi arguments a function

// The spiral's constants (src/map/terrain.h), as the engine widens them.
constexpr float kCurviness = 8.823890686035156f;
constexpr float kTightness = 0.05f;
constexpr float kSharpness = 1.4f;
constexpr float kRadiusScale = 0.1f;

// xorshift64*: the same sequence on every machine.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ull;
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  // A float of either sign whose magnitude is spread evenly over the binary
  // exponents lo .. hi.
  // (Each draw is a statement of its own: the order in which a call's
  // arguments are evaluated differs between compilers.)
  float spread(int lo, int hi) {
    const double mantissa = 1.0 + unit();
    const int exponent = lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
    const auto value = static_cast<float>(std::ldexp(mantissa, exponent));
    return (next() & 1) != 0 ? -value : value;
  }
};

std::uint64_t bitsOf(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

std::uint32_t bitsOf(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// A sample coordinate: mostly within a few million units of the origin, as
// maps are, sometimes far out, now and then a small whole number or zero.
float coordinate(Random& r) {
  switch (r.next() % 8) {
    case 0:
      return static_cast<float>(static_cast<int>(r.next() % 2001) - 1000);
    case 1:
      return r.spread(-24, 30);
    default:
      return r.spread(-6, 23);
  }
}

// The arguments are made without the functions under test, so that both
// builds make the same ones: only sqrt, which IEEE arithmetic fixes.

// An angle as the polar grid stores it: a float in [-pi, pi].
float angle(Random& r) { return static_cast<float>((2.0 * r.unit() - 1.0) * 3.141592653589793); }

// A radius as the polar grid stores it.
float radius(Random& r) {
  const float x = coordinate(r);
  const float y = coordinate(r);
  return static_cast<float>(
      std::sqrt(static_cast<double>((x * x) * kRadiusScale + (y * y) * kRadiusScale)));
}

// A spiral phase of either variant: K ln(rho) + theta spans about -60 to
// 150 for the radii of maps; the linear phase is a float.
double phase(Random& r) {
  const float theta = angle(r);
  if ((r.next() & 1) != 0) return static_cast<double>(kTightness * radius(r) + theta);
  return (210.0 * r.unit() - 60.0) + static_cast<double>(theta);
}

struct Case {
  std::vector<std::uint64_t> arguments;  // bits of the arguments, two per case for atan2
  double result;
};

// Argument i of a function's block: each block has a seed of its own, so a
// block can be recomputed alone.
using Maker = Case (*)(Random& r, std::size_t block, std::size_t i);

Case atan2Case(Random& r, std::size_t, std::size_t) {
  const float x = coordinate(r);
  const float y = coordinate(r);
  return {{bitsOf(x), bitsOf(y)}, std::atan2(static_cast<double>(x), static_cast<double>(y))};
}

Case sqrtCase(Random& r, std::size_t, std::size_t) {
  const float x = coordinate(r);
  const float y = coordinate(r);
  const float s = (x * x) * kRadiusScale + (y * y) * kRadiusScale;
  return {{bitsOf(s)}, std::sqrt(static_cast<double>(s))};
}

// Radii: random ones, and in the first blocks every float upwards of 1.0,
// where log's result is smallest and hardest.
Case logCase(Random& r, std::size_t block, std::size_t i) {
  float rho;
  if (block < 64) {
    const std::uint32_t one = 0x3f800000u;
    const std::uint32_t bits = block < 32
                                   ? one + static_cast<std::uint32_t>(block * kBlock + i)
                                   : one - static_cast<std::uint32_t>((block - 32) * kBlock + i);
    std::memcpy(&rho, &bits, sizeof rho);
  } else {
    rho = (r.next() & 1) != 0 ? radius(r) : std::fabs(r.spread(-40, 60));
  }
  return {{bitsOf(rho)}, std::log(static_cast<double>(rho))};
}

Case sinCase(Random& r, std::size_t, std::size_t) {
  const double p = phase(r);
  return {{bitsOf(p)}, std::sin(p)};
}

Case powCase(Random& r, std::size_t, std::size_t) {
  // 1 + sin(phase) in [0, 2], a double as the spiral forms it.
  const double t = 1.0 + (2.0 * r.unit() - 1.0);
  return {{bitsOf(t)}, std::pow(t, static_cast<double>(kSharpness))};
}

// What the engine keeps of them: the angle narrowed to float, and a shaped
// height after the spiral, height + S(phase) narrowed to float, for radii
// and angles of the polar grid's making (src/map/terrain.cpp).
Case thetaCase(Random& r, std::size_t, std::size_t) {
  const float x = coordinate(r);
  const float y = coordinate(r);
  const auto theta = static_cast<float>(std::atan2(static_cast<double>(x), static_cast<double>(y)));
  return {{bitsOf(x), bitsOf(y)}, static_cast<double>(theta)};
}

Case spiralCase(Random& r, std::size_t, std::size_t) {
  const float rho = radius(r);
  const float theta = angle(r);
  const auto height = static_cast<float>(300.0 * r.unit() - 100.0);
  double p;
  if ((r.next() & 1) != 0) {
    p = static_cast<double>(kTightness * rho + theta);
  } else {
    p = static_cast<double>(kCurviness) * std::log(static_cast<double>(rho)) +
        static_cast<double>(theta);
  }
  const double term =
      ((static_cast<double>(0.8f) * std::pow(1.0 + std::sin(p), static_cast<double>(kSharpness))) -
       static_cast<double>(1.2f)) *
      static_cast<double>(60.0f);
  const auto shaped = static_cast<float>(static_cast<double>(height) + term);
  return {{bitsOf(rho), bitsOf(theta), bitsOf(height)}, static_cast<double>(shaped)};
}

struct Function {
  const char* name;
  Maker make;
};

const Function kFunctions[] = {{"atan2", atan2Case},  {"sqrt", sqrtCase}, {"log", logCase},
                               {"sin", sinCase},      {"pow", powCase},   {"theta", thetaCase},
                               {"spiral", spiralCase}};

Random blockRandom(std::size_t function, std::size_t block) {
  return Random{0x9e3779b97f4a7c15ull * (function * kBlocks + block + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    for (std::size_t f = 0; f < std::size(kFunctions); ++f) {
      if (std::string(argv[1]) != kFunctions[f].name) continue;
      const std::size_t block = std::strtoul(argv[2], nullptr, 10);
      Random r = blockRandom(f, block);
      for (std::size_t i = 0; i < kBlock; ++i) {
        const Case c = kFunctions[f].make(r, block, i);
        for (std::uint64_t a : c.arguments)
          std::printf("%016llx ", static_cast<unsigned long long>(a));
        std::printf("%016llx\n", static_cast<unsigned long long>(bitsOf(c.result)));
      }
      return 0;
    }
    std::fprintf(stderr, "libm_probe: no function %s\n", argv[1]);
    return 2;
  }
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const Function& f : kFunctions) std::printf("%s %zu\n", f.name, kBlock * kBlocks);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: libm_probe FILE | --list | FUNCTION BLOCK\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<double> results(kBlock);
  for (std::size_t f = 0; f < std::size(kFunctions); ++f) {
    for (std::size_t block = 0; block < kBlocks; ++block) {
      Random r = blockRandom(f, block);
      for (std::size_t i = 0; i < kBlock; ++i) results[i] = kFunctions[f].make(r, block, i).result;
      // Both machines are little-endian: the doubles go out as they are.
      if (std::fwrite(results.data(), sizeof(double), kBlock, out) != kBlock) {
        std::perror(argv[1]);
        return 1;
      }
    }
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
