// A whole-buffer PNG encoder for small palette-indexed images, on
// libdeflate: a tile is encoded in one call, several times faster than
// libpng's streaming zlib. Files hold the same header, colour table and
// pixels as the map command's (signature, IHDR, PLTE, IDAT, IEND; colour
// type 3, bit depth 8, no interlace); only the compressed bytes differ.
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
  TilePngEncoder(std::uint32_t width, std::uint32_t height);

  // Row `row`'s `width` pixels.
  std::uint8_t* row(std::uint32_t row) { return &scanlines_[row * (std::size_t{width_} + 1) + 1]; }

  // The PNG file; `level` is libdeflate's compression level (1..12).
  std::string encode(const png::palette& palette, int level) const;

 private:
  std::uint32_t width_, height_;
  std::vector<std::uint8_t> scanlines_;  // filter byte 0 (none), then the row
};

}  // namespace terragram
