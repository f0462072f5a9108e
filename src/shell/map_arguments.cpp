/*
 * Searches the command word from the front for a digit and tests its last letter: m3a gives
 * palette 3, linear.
 */
#include "shell/map_arguments.h"

namespace terragram {

std::optional<int> paletteDigit(const std::string& word) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::string::size_type a = word.find_first_of(kDigits);
  if (a == std::string::npos) return std::nullopt;
  const char c = word[a];
  // B gives 'B' - 'A' + 10 = 11.
  return c <= '9' ? c - '0' : c - 'A' + 10;
}

SpiralKind spiralKindOf(const std::string& word) {
  return !word.empty() && word.back() == 'a' ? SpiralKind::Linear : SpiralKind::Logarithmic;
}

}  // namespace terragram
