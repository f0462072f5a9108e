// A whole-buffer PNG encoder for small images, on libdeflate: a tile is
// encoded in one call, several times faster than libpng's streaming zlib.
// Palette-indexed files hold the same header, colour table and pixels as
// the map command's (signature, IHDR, PLTE, IDAT, IEND; colour type 3, bit
// depth 8, no interlace); only the compressed bytes differ. RGB images
// (colour type 2, bit depth 8) carry elevation tiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <png++/palette.hpp>

namespace terragram {

// Builds one image row by row: each row is written straight into the
// filtered scanline buffer, so no pixel is copied twice.
class TilePngEncoder {
 public:
  // `channels` bytes a pixel: 1 (palette indices) or 3 (RGB).
  TilePngEncoder(std::uint32_t width, std::uint32_t height, unsigned channels = 1);

  // Row `row`'s `width` pixels.
  std::uint8_t* row(std::uint32_t row) { return &scanlines_[row * (rowBytes_ + 1) + 1]; }

  // The PNG file; `level` is libdeflate's compression level (1..12, or 0
  // for stored blocks: a valid stream at the speed of a copy).
  std::string encode(const png::palette& palette, int level) const;
  // An RGB image's file. With compression each row is filtered with Up (its
  // difference from the row above), which smooth images deflate far better.
  // The filter works in place on the rows: encode an RGB image once.
  std::string encodeRgb(int level);

 private:
  std::string encodeData(const unsigned char* colourHeader, const png::palette* palette,
                         int level) const;

  std::uint32_t width_, height_;
  unsigned channels_;
  std::size_t rowBytes_;
  std::vector<std::uint8_t> scanlines_;  // filter byte 0 (none), then the row
};

}  // namespace terragram
