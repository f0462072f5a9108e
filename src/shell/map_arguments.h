// What the map command reads from its command word besides plain numbers:
// the palette digit and the spiral variant.
#pragma once

#include <optional>
#include <string>

#include "map/terrain.h"

namespace terragram {

// The palette type named by the first hexadecimal digit (0-9, A-F; lower
// case letters do not count) of the command word, if it has one.
std::optional<int> paletteDigit(const std::string& word);

// Linear when the command word ends in 'a', logarithmic otherwise.
SpiralKind spiralKindOf(const std::string& word);

}  // namespace terragram
