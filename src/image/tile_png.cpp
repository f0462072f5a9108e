#include "image/tile_png.h"

#include <libdeflate.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace terragram::explore {
namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Compressors are not thread-safe and cost an allocation each: one per
// thread and level, kept for the thread's life.
libdeflate_compressor* compressorFor(int level) {
  thread_local std::array<std::unique_ptr<libdeflate_compressor, CompressorDeleter>, 13> cache;
  if (level < 1 || level > 12) throw std::invalid_argument("deflate level out of range");
  auto& slot = cache[static_cast<std::size_t>(level)];
  if (!slot) {
    slot.reset(libdeflate_alloc_compressor(level));
    if (!slot) throw std::bad_alloc();
  }
  return slot.get();
}

void put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Appends a chunk whose data the caller already wrote after `start`, the
// position of the length field.
void closeChunk(std::string& out, std::size_t start) {
  const std::size_t length = out.size() - start - 8;
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>(length >> (24 - 8 * i));
  const std::uint32_t crc = libdeflate_crc32(0, out.data() + start + 4, length + 4);
  put32(out, crc);
}

std::size_t openChunk(std::string& out, const char* type) {
  const std::size_t start = out.size();
  put32(out, 0);
  out.append(type, 4);
  return start;
}

}  // namespace

TilePngEncoder::TilePngEncoder(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), scanlines_((std::size_t{width} + 1) * height, 0) {}

std::string TilePngEncoder::encode(const png::palette& palette, int level) const {
  libdeflate_compressor* compressor = compressorFor(level);
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor, scanlines_.size());
  std::string out;
  out.reserve(8 + 25 + 12 + 3 * palette.size());
  out.append("\x89PNG\r\n\x1a\n", 8);

  std::size_t chunk = openChunk(out, "IHDR");
  put32(out, width_);
  put32(out, height_);
  out.append("\x08\x03\x00\x00\x00", 5);  // depth 8, indexed, deflate, adaptive filters, no interlace
  closeChunk(out, chunk);

  chunk = openChunk(out, "PLTE");
  for (const png::color& c : palette) {
    out.push_back(static_cast<char>(c.red));
    out.push_back(static_cast<char>(c.green));
    out.push_back(static_cast<char>(c.blue));
  }
  closeChunk(out, chunk);

  // Compressed into a per-thread scratch buffer of the worst-case size, so
  // that the tile itself (kept in the cache) holds only the bytes it needs.
  thread_local std::vector<unsigned char> scratch;
  if (scratch.size() < bound) scratch.resize(bound);
  const std::size_t written = libdeflate_zlib_compress(compressor, scanlines_.data(),
                                                       scanlines_.size(), scratch.data(), bound);
  if (written == 0) throw std::runtime_error("tile compression failed");
  out.reserve(out.size() + 12 + written + 12);
  chunk = openChunk(out, "IDAT");
  out.append(reinterpret_cast<const char*>(scratch.data()), written);
  closeChunk(out, chunk);

  chunk = openChunk(out, "IEND");
  closeChunk(out, chunk);
  return out;
}

}  // namespace terragram::explore
