// One zlib stream made of separately compressed pieces, so that the pieces
// can be compressed at the same time on different threads.
//
// Every piece is deflated on its own, primed with the 32 KiB of data that
// precede it, and all but the last end on a byte boundary (a sync flush), so
// the pieces simply follow one another after the stream's header; the
// checksum of the whole comes from the pieces' checksums. Settings: 32 KiB
// window, memory level 8, and the Z_RLE strategy (matches of distance one
// only, which on filtered image rows compresses about as well as the
// default strategy at a fraction of its time; it ignores the level). A
// stream of one piece is exactly what a single deflate call gives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace terragram {

// The dictionary a piece is primed with: the data just before it, at most
// this much.
inline constexpr std::size_t kZlibWindow = 32768;

// The two header bytes of a stream of `totalSize` bytes of data. Streams of
// at most 16 KiB announce the smallest window that covers them, as libpng
// does, so that a small image is byte for byte what libpng writes.
std::array<unsigned char, 2> zlibHeader(std::uint64_t totalSize);

// Appends the deflated form of data[0, size) to `out`. `dictionary` holds
// the dictionarySize bytes that come right before the data in the stream
// (none for the first piece). The last piece ends the deflate stream; the
// others end with a sync flush. Throws std::runtime_error if zlib fails.
void deflatePiece(const unsigned char* dictionary, std::size_t dictionarySize,
                  const unsigned char* data, std::size_t size, bool last,
                  std::vector<unsigned char>& out);

// Adler-32 of data, and of two pieces one after the other.
std::uint32_t adler32Of(const unsigned char* data, std::size_t size);
std::uint32_t adler32Joined(std::uint32_t first, std::uint32_t second, std::uint64_t secondSize);

}  // namespace terragram
