// What the map command reads from its tokens besides plain numbers: the
// palette digit and spiral variant carried by the command word, and the
// sample coordinates laid over the window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "map/terrain.h"

namespace terragram {

// The palette type named by the first hexadecimal digit (0-9, A-F; lower
// case letters do not count) of the command word, if it has one.
std::optional<int> paletteDigit(const std::string& word);

// Linear when the command word ends in 'a', logarithmic otherwise.
SpiralKind spiralKindOf(const std::string& word);

// `count` samples from `min` in steps of ((min + width) - min) / count, each
// i * step + min in single precision: the first sample lies on `min`, the
// far edge is never sampled.
std::vector<float> sampleCoordinates(float min, float width, std::uint16_t count);

}  // namespace terragram
