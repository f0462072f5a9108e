// Shaped heights as the integers other programs take: the 16-bit code of
// heightmap files and the Terrarium RGB of elevation tiles.
//
// The 16-bit code is one fixed affine mapping for every window, never a
// per-image normalisation, so neighbouring exports join without steps:
//
//   code   = round((height + 2048) * 16)      (nearest, halves up)
//   height = code / 16 - 2048                 (exact: steps of 1/16)
//
// Why no height can clip: provenHeightBounds() below bounds every shaped
// height by about -1247 .. 1547, well inside -2048 .. 2047.9375.
//
// Terrarium, the elevation tiles' coding, is in formats/terrarium.h.
//
// The one sample that is not a number (the origin under the logarithmic
// spiral, which the map shows as index 0) takes the height 0 in both
// encodings: code 32768, Terrarium (128, 0, 0). Height 0 is what index 0
// stands for, and a game engine gets no spike. Float outputs keep the NaN.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "formats/terrarium.h"

namespace terragram {

inline constexpr double kHeightCodeOffset = 2048.0;  // height of code 0 is -2048
inline constexpr double kHeightCodeScale = 16.0;     // codes per unit of height

std::uint16_t heightCode(float height);
inline double heightOfCode(std::uint16_t code) {
  return code / kHeightCodeScale - kHeightCodeOffset;
}

// A mapping of heights to 16-bit codes that the user chooses once for a set
// of windows, so that the windows join without steps and use the codes
// they need:
//
//   code   = round((height - low) / (high - low) * 65535)   (halves up)
//   height = low + code * (high - low) / 65535
//
// A height outside [low, high] has no code unless `clip` clamps it to 0 or
// 65535. The sample without a height takes the code of height 0, clamped
// into the code space: never an error, since it has no height to lose.
struct HeightCodeRange {
  double low = 0, high = 0;  // finite, low < high
  bool clip = false;
};

// The code of each height under the fixed mapping or a chosen range.
class HeightCoder {
 public:
  HeightCoder() = default;
  explicit HeightCoder(const HeightCodeRange& range) : range_(range) {}

  // The height's code; nothing for a height outside the range when the
  // range does not clip.
  std::optional<std::uint16_t> code(float height) const;
  double heightOf(std::uint16_t code) const;
  // How to turn codes back into heights, for PNG text and notes:
  // "height = code / 16 - 2048 (...)" or "height = -100 + code * 400 / 65535 (...)".
  std::string mapping() const;

 private:
  std::optional<HeightCodeRange> range_;
};

// A height in the shortest decimal that reads back as the same float.
std::string heightText(double height);

struct HeightBounds {
  double lowest, highest;
};

// Bounds that no shaped height of the map's field can leave, computed from
// the field's parameters. The shaped height is
//
//   ((N * 1.28 + 137) - 144) * 1.2 + 96 + S + T
//
// with N the octave sum of make_point values times amplitudes, S the
// spiral term and T the plateau ring term.
//
// make_point is 32 times a sum of four corner terms t^4 * (d . g), with d
// the offset from the corner, t = 0.6 - |d|^2 (terms with t < 0 are 0) and
// g a gradient of length sqrt(3). By Cauchy-Schwarz |d . g| <= r sqrt(3)
// with r = |d|, and (0.6 - r^2)^4 r peaks where r^2 = 0.6 / 9; so
// |make_point| <= 32 * 4 * (0.6 * 8/9)^4 * sqrt(0.6/9) * sqrt(3) = 4.6315.
// (Loose: sampled extremes lie near 1.39, but this one is a proof.)
// |N| <= 4.6315 times the sum of the 20 amplitudes 65 * 0.65^k, 185.68.
// S lies in [-72.0000029, (0.8 * 2^1.4 - 1.2) * 60 = 54.6728] since
// 1 + sin lies in [0, 2]; T = (P + 2.4558778) * 24 with P = r^2/(r^2+1) in
// [0, 1], so T lies in [58.941, 82.942]. Single-precision rounding moves
// the sum by far less than the margin of one unit added on each side.
HeightBounds provenHeightBounds();

}  // namespace terragram
