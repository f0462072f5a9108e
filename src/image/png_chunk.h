// The framing of one PNG chunk: its length and type before the data, the
// CRC of type and data after it. Both PNG encoders frame their chunks here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace terragram {

struct PngChunkFrame {
  unsigned char head[8];  // length (big-endian), type
  unsigned char tail[4];  // CRC-32 of the type and the data (big-endian)
};

// `type` is four letters; `data` may be null when `size` is 0.
PngChunkFrame framePngChunk(const char* type, const unsigned char* data, std::size_t size);

void putBigEndian32(unsigned char* out, std::uint32_t v);

}  // namespace terragram
