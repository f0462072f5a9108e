// The spiral's names, once for every front end (terragram/terragram.hpp).
#include <terragram/terragram.hpp>

namespace terragram {

std::optional<SpiralKind> spiralFromName(std::string_view name) {
  if (name == "log" || name == "logarithmic") return SpiralKind::Logarithmic;
  if (name == "lin" || name == "linear") return SpiralKind::Linear;
  return std::nullopt;
}

const char* spiralName(SpiralKind spiral) {
  return spiral == SpiralKind::Linear ? "lin" : "log";
}

}  // namespace terragram
