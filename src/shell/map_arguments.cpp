#include "shell/map_arguments.h"

namespace terragram {

std::optional<int> paletteDigit(const std::string& word) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::string::size_type a = word.find_first_of(kDigits);
  if (a == std::string::npos) return std::nullopt;
  const char c = word[a];
  return c <= '9' ? c - '0' : c - 'A' + 10;
}

SpiralKind spiralKindOf(const std::string& word) {
  return !word.empty() && word.back() == 'a' ? SpiralKind::Linear : SpiralKind::Logarithmic;
}

std::vector<float> sampleCoordinates(float min, float width, std::uint16_t count) {
  std::vector<float> samples(count);
  if (count == 0) return samples;
  const float max = min + width;
  // The spacing comes from the stored sum, so its rounding carries over.
  const float step = (max - min) / static_cast<float>(count);
  for (std::int32_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i) * step + min;
  return samples;
}

}  // namespace terragram
