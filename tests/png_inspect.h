// Test helpers: take a PNG byte stream apart (chunks, CRCs) and decode it
// with libpng, without any conversion, so tests can check what was written.
#pragma once

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace terragram::test {

struct PngChunk {
  std::string type;
  std::string data;
  bool crc_ok = false;
};

inline std::uint32_t bigEndian32(const std::string& s, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(s[at + 3])};
}

inline const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// The chunks in file order; empty when the signature is wrong. A truncated
// chunk ends the list with a chunk of type "truncated".
inline std::vector<PngChunk> pngChunks(const std::string& bytes) {
  std::vector<PngChunk> chunks;
  if (bytes.compare(0, 8, kPngSignature) != 0) return chunks;
  std::size_t at = 8;
  while (at < bytes.size()) {
    if (bytes.size() - at < 12) return chunks.push_back({"truncated", {}, false}), chunks;
    const std::uint32_t length = bigEndian32(bytes, at);
    if (bytes.size() - at - 12 < length) return chunks.push_back({"truncated", {}, false}), chunks;
    PngChunk c;
    c.type = bytes.substr(at + 4, 4);
    c.data = bytes.substr(at + 8, length);
    const auto* typed = reinterpret_cast<const Bytef*>(bytes.data() + at + 4);
    c.crc_ok = crc32(0, typed, 4 + length) == bigEndian32(bytes, at + 8 + length);
    chunks.push_back(c);
    at += 12 + length;
  }
  return chunks;
}

// Chunk types in order, IDATs merged: "IHDR PLTE IDAT IEND".
inline std::string chunkLayout(const std::vector<PngChunk>& chunks) {
  std::string layout;
  for (const auto& c : chunks) {
    if (c.type == "IDAT" && layout.size() >= 4 && layout.compare(layout.size() - 4, 4, "IDAT") == 0)
      continue;
    layout += (layout.empty() ? "" : " ") + c.type;
  }
  return layout;
}

struct DecodedPng {
  bool ok = false;
  std::string error;
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = -1, interlace = -1, compression = -1, filter = -1;
  std::vector<png_color> palette;
  std::vector<unsigned char> pixels;  // rows top to bottom, as stored
};

namespace detail {
struct MemoryReader {
  const std::string* bytes;
  std::size_t at = 0;
  std::string error;
};
inline void readBytes(png_structp png, png_bytep out, std::size_t n) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (r->bytes->size() - r->at < n) png_error(png, "unexpected end of data");
  r->bytes->copy(reinterpret_cast<char*>(out), n, r->at);
  r->at += n;
}
inline void onError(png_structp png, png_const_charp message) {
  static_cast<MemoryReader*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}
inline void onWarning(png_structp, png_const_charp) {}
}  // namespace detail

// Objects changed between setjmp and longjmp live in the caller's frame.
inline bool decodeInto(DecodedPng& d, std::vector<png_bytep>& rows,
                       detail::MemoryReader& reader) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, &detail::onError, &detail::onWarning);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &reader, &detail::readBytes);
  png_read_info(png, info);
  d.width = png_get_image_width(png, info);
  d.height = png_get_image_height(png, info);
  d.bit_depth = png_get_bit_depth(png, info);
  d.colour_type = png_get_color_type(png, info);
  d.interlace = png_get_interlace_type(png, info);
  d.compression = png_get_compression_type(png, info);
  d.filter = png_get_filter_type(png, info);
  png_colorp palette = nullptr;
  int entries = 0;
  if (png_get_PLTE(png, info, &palette, &entries) != 0) d.palette.assign(palette, palette + entries);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  d.pixels.assign(row_bytes * d.height, 0);
  for (std::uint32_t y = 0; y < d.height; ++y) rows.push_back(&d.pixels[y * row_bytes]);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

inline DecodedPng decodePng(const std::string& bytes) {
  DecodedPng d;
  std::vector<png_bytep> rows;
  detail::MemoryReader reader{&bytes, 0, {}};
  d.ok = decodeInto(d, rows, reader);
  if (!d.ok) d.error = reader.error;
  return d;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs pngcheck (which inflates the image data with zlib and checks every
// row) on a file: true if it accepts it. A missing pngcheck is a failure:
// scripts/setup-tests.sh installs it.
inline bool pngcheckAccepts(const std::string& path) {
  if (std::system("command -v pngcheck >/dev/null 2>&1") != 0) return false;
  const std::string command = "pngcheck -q '" + path + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace terragram::test
