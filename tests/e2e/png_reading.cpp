/*
 * Turns PNG bytes into a plain struct that tests can compare, and reduces images or whole files to
 * short hex strings. decodePng checks the format before copying anything, so a caller that gets a
 * result can read each pixel byte as one palette index. Failures to open or decode are thrown as
 * std::runtime_error.
 */
#include "png_reading.h"

#include "../png_inspect.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace terragram::e2e {
namespace {

// The hash carries over from one add to the next, so several calls give the same value as one call
// over the joined bytes.
class Fnv64 {
 public:
  void add(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      hash_ ^= p[i];
      hash_ *= 1099511628211ull;
    }
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 14695981039346656037ull;
};

}  // namespace

DecodedPng decodePng(const std::string& bytes) {
  const test::DecodedPng decoded = test::decodePng(bytes);
  if (!decoded.ok) throw std::runtime_error("not a PNG: " + decoded.error);
  if (decoded.bit_depth != 8 || decoded.colour_type != PNG_COLOR_TYPE_PALETTE) {
    throw std::runtime_error("not 8-bit indexed");
  }
  DecodedPng png;
  png.width = decoded.width;
  png.height = decoded.height;
  png.bitDepth = decoded.bit_depth;
  png.colourType = decoded.colour_type;
  png.interlace = decoded.interlace;
  for (const test::PngChunk& chunk : test::pngChunks(bytes)) png.chunks.push_back(chunk.type);
  for (const png_color& c : decoded.palette) png.palette.push_back({c.red, c.green, c.blue});
  png.pixels = decoded.pixels;
  return png;
}

std::string imageDigest(const DecodedPng& png) {
  Fnv64 fnv;
  // The size goes in first, so a 2 by 8 and a 4 by 4 image with the same sixteen pixels get
  // different digests.
  const std::uint32_t size[2] = {png.width, png.height};
  fnv.add(size, sizeof size);
  for (const auto& colour : png.palette) fnv.add(colour.data(), colour.size());
  fnv.add(png.pixels.data(), png.pixels.size());
  // Sixteen digits and the terminating null; zero padding keeps the length fixed.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(fnv.value()));
  return text;
}

std::string fileDigest(const std::string& bytes) {
  Fnv64 fnv;
  fnv.add(bytes.data(), bytes.size());
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(fnv.value()));
  return text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace terragram::e2e
