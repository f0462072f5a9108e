#include "formats/terrarium.h"

namespace terragram {

double terrariumStep(double sampleSpacing) {
  if (!(sampleSpacing > 0)) return kTerrariumFinestStep;
  int e = 0;
  std::frexp(sampleSpacing / 16.0, &e);  // 2^(e-1) <= spacing / 16 < 2^e
  return std::clamp(std::ldexp(1.0, e - 1), kTerrariumFinestStep, kTerrariumCoarsestStep);
}

void terrariumPixel(float height, std::uint8_t* rgb, double step) {
  const float h = std::isnan(height) ? kNanHeightStandIn : height;
  // Exact in double: a float plus a power of two, over a power of two; then
  // whole steps, each a whole number of 1/256.
  const double stepsPerUnit = 1.0 / step;
  const std::int64_t top = ((std::int64_t{1} << 24) - 1) / static_cast<std::int64_t>(256.0 * step);
  const std::int64_t q = roundedWithin((static_cast<double>(h) + 32768.0) * stepsPerUnit, top) *
                         static_cast<std::int64_t>(256.0 * step);
  rgb[0] = static_cast<std::uint8_t>(q >> 16);
  rgb[1] = static_cast<std::uint8_t>(q >> 8);
  rgb[2] = static_cast<std::uint8_t>(q);
}

}  // namespace terragram
