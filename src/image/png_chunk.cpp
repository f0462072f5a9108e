/*
 * Computes the bytes around a chunk's data, which is only read here, so the caller writes head,
 * data and tail in turn.
 */
#include "image/png_chunk.h"

#include <zlib.h>

#include <algorithm>

namespace terragram {

void putBigEndian32(unsigned char* out, std::uint32_t v) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
}

PngChunkFrame framePngChunk(const char* type, const unsigned char* data, std::size_t size) {
  PngChunkFrame frame;
  putBigEndian32(frame.head, static_cast<std::uint32_t>(size));
  std::copy(type, type + 4, frame.head + 4);
  uLong crc = crc32(0, frame.head + 4, 4);
  // Skipped for empty data: given a null pointer, zlib returns its initial value 0, losing the
  // type's CRC.
  if (size > 0) crc = crc32_z(crc, data, size);
  putBigEndian32(frame.tail, static_cast<std::uint32_t>(crc));
  return frame;
}

}  // namespace terragram
