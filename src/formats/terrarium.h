// Shaped heights as the RGB of web elevation tiles (Terrarium), as the tile
// server serves them, the archives hold them and the JavaScript package
// renders them.
//
// Terrarium (web elevation tiles): height = R*256 + G + B/256 - 32768, the
// height rounded (halves up) to a step that follows the samples' spacing:
// 1/16 of it, a power of two from 1/256 (the encoding's finest) to 1/16
// (the 16-bit code's step). Relief and 3D read the slope between
// neighbouring samples, which the step then resolves to 1/16 wherever the
// encoding allows; finer steps of the heights only cost space, since they
// look like noise to any lossless coding. So tiles of the web map's zoom 8
// and below (a sample a unit or more apart) hold heights to 1/16, zoom 12
// and deeper to 1/256, and a decoded sample is within half a step of the
// shaped height.
//
// The one sample that is not a number (the origin under the logarithmic
// spiral) takes the height 0: Terrarium (128, 0, 0).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace terragram {

// The height given to the one sample without a height wherever an integer
// coding needs one (also the 16-bit code's, formats/height_codes.h).
inline constexpr float kNanHeightStandIn = 0.0f;

// The nearest integer to `scaled`, halves up, kept within [0, top].
inline std::int64_t roundedWithin(double scaled, std::int64_t top) {
  const double r = std::floor(scaled + 0.5);
  return static_cast<std::int64_t>(std::clamp(r, 0.0, static_cast<double>(top)));
}

inline constexpr double kTerrariumFinestStep = 1.0 / 256;
inline constexpr double kTerrariumCoarsestStep = 1.0 / 16;

// The step of heights for samples `sampleSpacing` units apart.
double terrariumStep(double sampleSpacing);

// Terrarium bytes R, G, B of a height, rounded to `step` (a power of two
// from kTerrariumFinestStep to kTerrariumCoarsestStep), into rgb[0..2].
void terrariumPixel(float height, std::uint8_t* rgb, double step = kTerrariumFinestStep);
inline double heightOfTerrarium(const std::uint8_t* rgb) {
  return rgb[0] * 256.0 + rgb[1] + rgb[2] / 256.0 - 32768.0;
}

}  // namespace terragram
