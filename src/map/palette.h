// genColorMap: the 256-colour palettes a map is drawn in, one per palette
// type 0..15 (procedural ramps, slots of the built-in table, a hashed palette).
#pragma once

#include <png++/palette.hpp>

namespace terragram {

inline constexpr int Greyscale = 0;
inline constexpr int Natural = 1;
inline constexpr int Arctic = 2;
inline constexpr int Alien = 3;
inline constexpr int Weird = 4;
// Types 5 (two-tone), 6 (contour), 7..14 (built-in table slots) and 15
// (hashed) have no name.

// Number of palette types and of slots in the built-in table.
inline constexpr short numMaps = 16;

// Always 256 colours; a type outside 0..numMaps-1 gives all black.
png::palette genColorMap(int type);

}  // namespace terragram
