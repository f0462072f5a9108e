// Heightmaps: the shaped heights of a window written as a file that game
// engines and GIS programs read, rendered band by band through the engine's
// entry point so that memory stays flat for any size.
//
//   Png16  16-bit greyscale PNG of the codes (formats/height_codes.h): the
//          fixed mapping or a chosen range; tEXt chunks say how to turn
//          codes back into heights.
//   R16    the same codes, little-endian unsigned 16-bit, row after row.
//   F32    the shaped heights, little-endian float32, row after row, bit
//          for bit; the one height that is not a number stays NaN.
//   Tiff   float32 GeoTIFF: tiled, deflate with the floating-point
//          predictor, north up, a local engineering coordinate system in
//          the plane's unit, nodata NaN, the fixed 16-bit mapping in its
//          metadata, and reduced-resolution copies (overviews) when large.
//   Exr    OpenEXR: one FLOAT channel "Y" of the F32 heights bit for bit,
//          scan lines top to bottom, ZIP (lossless).
//
// Rows follow x and columns follow y, as in the map command's PNG. Every
// format keeps the PNG's orientation: row 0 first (at the top).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "formats/height_codes.h"

#include "image/byte_sink.h"
#include "map/render.h"

namespace terragram {

enum class HeightFormat { Png16, R16, F32, Tiff, Exr };

// "png16", "r16", "f32", "tiff", "exr".
const char* heightFormatName(HeightFormat format);

// The window of `size` samples that runs from (xmin, ymin) to the far
// edges xmin + width and ymin + width inclusive (size >= 2): its samples
// step by width / (size - 1). Neighbouring windows then share their border
// samples exactly whenever width / (size - 1) and xmin + width are exact in
// single precision, e.g. whole-number corners, a power-of-two width and
// size - 1 a power of two (1025 samples over 1024 units).
Window sharedEdgesWindow(float xmin, float ymin, float width, std::uint64_t size);

// The text that goes with the fixed 16-bit codes: "height = code / 16 - 2048".
std::string heightCodeMapping();

// A sample whose height lies outside the chosen range (which does not clip).
class HeightOutOfRange : public std::runtime_error {
 public:
  HeightOutOfRange(std::uint64_t row, std::uint64_t column, float height);
  std::uint64_t row, column;
  float height;
};

// The lowest and highest height of a window, the sample without a height
// left out (lowest > highest when no sample has one).
struct HeightStats {
  float lowest, highest;
};

struct HeightmapOptions {
  // Png16 and R16: the chosen range instead of the fixed mapping.
  std::optional<HeightCodeRange> range;
  // Filled with the window's lowest and highest height when given.
  HeightStats* stats = nullptr;
};

// Renders the whole window (size 1 .. kMaxPngSamples) into `sink` in
// `format`, flushed, not committed. The TIFF's geotransform puts each
// pixel's centre on its sample. A range with a format other than Png16 and
// R16 is std::invalid_argument; a height outside a range that does not clip
// is HeightOutOfRange, with the sink left unfinished.
RenderTimes renderHeightmap(const Window& window, SpiralKind spiral,
                            HeightFormat format, const RenderContext& context, ByteSink& sink,
                            const HeightmapOptions& options = {});

// The window's lowest and highest height, rendered band by band as a
// heightmap is.
HeightStats windowHeightStats(const Window& window, SpiralKind spiral,
                              const RenderContext& context);

}  // namespace terragram
