/*
 * Reads the environment on the first call to runtimeConfig and returns the same settings from then
 * on. A bad thread count falls back to the hardware count with a warning.
 */
#include "platform/runtime_config.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace terragram {
namespace {

unsigned threadsFromEnvironment() {
  unsigned hardware = std::thread::hardware_concurrency();
  if (hardware == 0) hardware = 1;
  const char* value = std::getenv("TERRAGRAM_THREADS");
  if (value == nullptr || *value == '\0') return hardware;
  char* end = nullptr;
  unsigned long n = std::strtoul(value, &end, 10);
  // strtoul accepts a minus sign and wraps the value, so -1 would pass as a huge count; hence the
  // search for the sign.
  if (*end != '\0' || n == 0 || std::strchr(value, '-') != nullptr) {
    // A typo must not pass for the setting the user meant.
    std::cerr << "terragram: TERRAGRAM_THREADS=" << value << " is not a positive number; using "
              << hardware << (hardware == 1 ? " thread" : " threads") << std::endl;
    return hardware;
  }
  // Capped before the narrowing cast; an overflowing number arrives as ULONG_MAX and also gives
  // 256.
  return n > 256 ? 256u : static_cast<unsigned>(n);
}

RuntimeConfig fromEnvironment() {
  RuntimeConfig config;
  config.threads = threadsFromEnvironment();
  const char* simd = std::getenv("TERRAGRAM_SIMD");
  config.scalar = simd != nullptr && std::strcmp(simd, "scalar") == 0;
  return config;
}

}  // namespace

const RuntimeConfig& runtimeConfig() {
  static const RuntimeConfig config = fromEnvironment();
  return config;
}

}  // namespace terragram
