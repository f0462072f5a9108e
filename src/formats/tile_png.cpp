#include "formats/tile_png.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

#include "image/png_chunk.h"
#include "image/png_filters.h"

namespace terragram {
namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Compressors are not thread-safe and cost an allocation each: one per
// thread and level, kept for the thread's life.
libdeflate_compressor* compressorFor(int level) {
  thread_local std::array<std::unique_ptr<libdeflate_compressor, CompressorDeleter>, 13> cache;
  if (level < 0 || level > 12) throw std::invalid_argument("deflate level out of range");
  auto& slot = cache[static_cast<std::size_t>(level)];
  if (!slot) {
    slot.reset(libdeflate_alloc_compressor(level));
    if (!slot) throw std::bad_alloc();
  }
  return slot.get();
}

void appendChunk(std::string& out, const char* type, const unsigned char* data, std::size_t size) {
  const PngChunkFrame frame = framePngChunk(type, data, size);
  out.append(reinterpret_cast<const char*>(frame.head), sizeof frame.head);
  if (size > 0) out.append(reinterpret_cast<const char*>(data), size);
  out.append(reinterpret_cast<const char*>(frame.tail), sizeof frame.tail);
}

}  // namespace

TilePngEncoder::TilePngEncoder(std::uint32_t width, std::uint32_t height, unsigned channels)
    : width_(width),
      height_(height),
      channels_(channels),
      rowBytes_(std::size_t{width} * channels),
      scanlines_((rowBytes_ + 1) * height, 0) {
  if (channels != 1 && channels != 3) throw std::invalid_argument("channels must be 1 or 3");
}

std::string TilePngEncoder::encode(const png::palette& palette, int level) const {
  if (channels_ != 1) throw std::logic_error("a palette image has one byte a pixel");
  // depth 8, indexed, deflate, adaptive filters, no interlace
  const unsigned char indexed[5] = {8, 3, 0, 0, 0};
  return encodeData(indexed, &palette, level);
}

std::string TilePngEncoder::encodeRgb(int level) {
  if (channels_ != 3) throw std::logic_error("an RGB image has three bytes a pixel");
  // Paeth filter, bottom row first, so that each row is filtered against
  // the unfiltered one above it; stored (level 0) data is left as it is.
  if (level > 0) {
    std::vector<std::uint8_t> filtered(rowBytes_);
    for (std::uint32_t r = height_; r-- > 0;) {
      std::uint8_t* line = &scanlines_[r * (rowBytes_ + 1)];
      const std::uint8_t* above = r > 0 ? line + 1 - (rowBytes_ + 1) : nullptr;
      paethFilter<3>(line + 1, above, rowBytes_, filtered.data());
      line[0] = 4;
      std::copy(filtered.begin(), filtered.end(), line + 1);
    }
  }
  const unsigned char rgb[5] = {8, 2, 0, 0, 0};
  return encodeData(rgb, nullptr, level);
}

std::string TilePngEncoder::encodeData(const unsigned char* colourHeader,
                                       const png::palette* palette, int level) const {
  libdeflate_compressor* compressor = compressorFor(level);
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor, scanlines_.size());
  std::string out;
  out.reserve(8 + 25 + 12 + (palette ? 3 * palette->size() : 0));
  out.append("\x89PNG\r\n\x1a\n", 8);

  unsigned char header[13];
  putBigEndian32(header, width_);
  putBigEndian32(header + 4, height_);
  std::copy(colourHeader, colourHeader + 5, header + 8);
  appendChunk(out, "IHDR", header, sizeof header);

  if (palette != nullptr) {
    std::vector<unsigned char> colours;
    colours.reserve(3 * palette->size());
    for (const png::color& c : *palette) colours.insert(colours.end(), {c.red, c.green, c.blue});
    appendChunk(out, "PLTE", colours.data(), colours.size());
  }

  // Compressed into a per-thread scratch buffer of the worst-case size, so
  // that the tile itself (kept in the cache) holds only the bytes it needs.
  thread_local std::vector<unsigned char> scratch;
  if (scratch.size() < bound) scratch.resize(bound);
  const std::size_t written = libdeflate_zlib_compress(compressor, scanlines_.data(),
                                                       scanlines_.size(), scratch.data(), bound);
  if (written == 0) throw std::runtime_error("tile compression failed");
  out.reserve(out.size() + 12 + written + 12);
  appendChunk(out, "IDAT", scratch.data(), written);
  appendChunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace terragram
