// Heightmaps: the shaped heights of a window written as a file that game
// engines and GIS programs read, rendered band by band through the engine's
// entry point so that memory stays flat for any size.
//
//   Png16  16-bit greyscale PNG of the fixed codes (formats/height_codes.h);
//          tEXt chunks say how to turn codes back into heights.
//   R16    the same codes, little-endian unsigned 16-bit, row after row.
//   F32    the shaped heights, little-endian float32, row after row, bit
//          for bit; the one height that is not a number stays NaN.
//   Tiff   float32 GeoTIFF: tiled, deflate with the floating-point
//          predictor, the window in its geotransform, a local engineering
//          coordinate system, nodata NaN, the 16-bit mapping in its
//          metadata.
//
// Rows follow x and columns follow y, as in the map command's PNG.
#pragma once

#include <string>

#include "image/byte_sink.h"
#include "map/render.h"

namespace terragram {

enum class HeightFormat { Png16, R16, F32, Tiff };

// "png16", "r16", "f32", "tiff".
const char* heightFormatName(HeightFormat format);

// The window of `size` samples that runs from (xmin, ymin) to the far
// edges xmin + width and ymin + width inclusive (size >= 2): its samples
// step by width / (size - 1). Neighbouring windows then share their border
// samples exactly whenever width / (size - 1) and xmin + width are exact in
// single precision, e.g. whole-number corners, a power-of-two width and
// size - 1 a power of two (1025 samples over 1024 units).
Window sharedEdgesWindow(float xmin, float ymin, float width, std::uint64_t size);

// The text that goes with the 16-bit codes: "height = code / 16 - 2048".
std::string heightCodeMapping();

// Renders the whole window (size 1 .. kMaxPngSamples) into `sink` in
// `format`, flushed, not committed. The TIFF's geotransform puts each
// pixel's centre on its sample.
RenderTimes renderHeightmap(const Window& window, SpiralKind spiral,
                            HeightFormat format, const RenderContext& context, ByteSink& sink);

}  // namespace terragram
