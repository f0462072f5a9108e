// The sanitizer build (preset dev) must stop at the first report, for every
// kind of fault the project relies on it to find. If a flag goes missing
// (float-cast-overflow is not part of GCC's -fsanitize=undefined) or a
// report becomes recoverable, these checks fail instead of CI passing
// quietly. Only the sanitizer build compiles them.
#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace {

#if !defined(__SANITIZE_ADDRESS__)
#error "this file belongs to the sanitizer build only"
#endif

// Values the compiler cannot see through.
template <typename T>
T opaque(T value) {
  volatile T v = value;
  return v;
}

class SanitizerBuild : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(SanitizerBuild, HeapOverflowStopsTheProgram) {
  EXPECT_DEATH(
      {
        auto buffer = std::make_unique<int[]>(4);
        volatile int* p = buffer.get();
        p[opaque(4)] = 1;
      },
      "AddressSanitizer: heap-buffer-overflow");
}

TEST_F(SanitizerBuild, FloatToIntOverflowStopsTheProgram) {
  EXPECT_DEATH(
      {
        volatile int i = static_cast<int>(opaque(3e38f));
        (void)i;
      },
      "runtime error: .* is outside the range of representable values");
}

TEST_F(SanitizerBuild, SignedOverflowStopsTheProgram) {
  EXPECT_DEATH(
      {
        volatile int i = opaque(std::numeric_limits<int>::max()) + opaque(1);
        (void)i;
      },
      "runtime error: signed integer overflow");
}

}  // namespace
