#include "image/zlib_pieces.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace terragram {
namespace {

constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8;
constexpr std::size_t kSmallStream = 16384;

[[noreturn]] void zlibFailed(const char* what, int code, const z_stream& z) {
  std::string message = std::string("zlib ") + what + " failed (" + std::to_string(code) + ")";
  if (z.msg != nullptr) message += std::string(": ") + z.msg;
  throw std::runtime_error(message);
}

// Owns a raw deflate stream for the length of one piece.
class Deflater {
 public:
  Deflater() {
    const int rc = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -kWindowBits, kMemLevel,
                                Z_RLE);
    if (rc != Z_OK) zlibFailed("deflateInit2", rc, z_);
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream& get() { return z_; }

 private:
  z_stream z_{};
};

}  // namespace

std::array<unsigned char, 2> zlibHeader(std::uint64_t totalSize) {
  // Compression method 8 (deflate); the window as log2(size) - 8.
  unsigned cinfo = kWindowBits - 8;
  if (totalSize <= kSmallStream) {
    // The smallest window deflate would have been given for this much data
    // (it must exceed the data by the 262 bytes deflate keeps ahead) ...
    unsigned bits = kWindowBits;
    for (std::uint64_t half = std::uint64_t{1} << (bits - 1); totalSize + 262 <= half; half >>= 1) {
      --bits;
    }
    cinfo = bits - 8;
    // ... then the smallest the finished stream can announce: no distance
    // in it reaches back further than the data is long.
    std::uint64_t half = std::uint64_t{1} << (cinfo + 7);
    if (totalSize <= half) {
      do {
        half >>= 1;
        --cinfo;
      } while (cinfo > 0 && totalSize <= half);
    }
  }
  const unsigned cmf = (cinfo << 4) | Z_DEFLATED;
  unsigned flg = 0;  // compression level "fastest", as zlib says of Z_RLE
  flg += 31 - ((cmf << 8) + flg) % 31;
  return {static_cast<unsigned char>(cmf), static_cast<unsigned char>(flg)};
}

void deflatePiece(const unsigned char* dictionary, std::size_t dictionarySize,
                  const unsigned char* data, std::size_t size, bool last,
                  std::vector<unsigned char>& out) {
  // Each thread keeps its deflate state and an output buffer from piece to
  // piece: a reset state compresses exactly as a new one, without
  // allocating and clearing a quarter of a megabyte every time.
  thread_local Deflater deflater;
  thread_local std::vector<unsigned char> buffer;
  z_stream& z = deflater.get();
  int rc = deflateReset(&z);
  if (rc != Z_OK) zlibFailed("deflateReset", rc, z);
  if (dictionarySize > kZlibWindow) {
    dictionary += dictionarySize - kZlibWindow;
    dictionarySize = kZlibWindow;
  }
  if (dictionarySize > 0) {
    rc = deflateSetDictionary(&z, dictionary, static_cast<uInt>(dictionarySize));
    if (rc != Z_OK) zlibFailed("deflateSetDictionary", rc, z);
  }
  if (size > std::numeric_limits<uInt>::max()) throw std::length_error("piece too large for zlib");
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(size);
  const std::size_t bound = deflateBound(&z, size) + 16;  // room for the sync flush too
  if (buffer.size() < bound) buffer.resize(bound);
  std::size_t used = 0;
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    if (buffer.size() - used < 64) buffer.resize(buffer.size() * 2);
    z.next_out = buffer.data() + used;
    z.avail_out = static_cast<uInt>(
        std::min<std::size_t>(buffer.size() - used, std::numeric_limits<uInt>::max()));
    rc = deflate(&z, flush);
    used = z.next_out - buffer.data();
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) zlibFailed("deflate", rc, z);
    // A flush is complete once deflate leaves output room unused.
    if (!last && z.avail_in == 0 && z.avail_out != 0) break;
  }
  out.insert(out.end(), buffer.data(), buffer.data() + used);
}

std::uint32_t adler32Of(const unsigned char* data, std::size_t size) {
  uLong a = adler32(0, nullptr, 0);
  while (size > 0) {
    const std::size_t chunk = std::min<std::size_t>(size, std::numeric_limits<uInt>::max());
    a = adler32(a, data, static_cast<uInt>(chunk));
    data += chunk;
    size -= chunk;
  }
  return static_cast<std::uint32_t>(a);
}

std::uint32_t adler32Joined(std::uint32_t first, std::uint32_t second, std::uint64_t secondSize) {
  return static_cast<std::uint32_t>(
      adler32_combine64(first, second, static_cast<z_off64_t>(secondSize)));
}

}  // namespace terragram
