#include "png_reading.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <png++/png.hpp>
#include <sstream>
#include <stdexcept>

namespace terragram::e2e {
namespace {

std::uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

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
  static const std::string signature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.compare(0, 8, signature) != 0) throw std::runtime_error("no PNG signature");
  DecodedPng png;
  for (std::size_t at = 8; at + 8 <= bytes.size();) {
    const std::uint32_t length = bigEndian32(bytes, at);
    png.chunks.push_back(bytes.substr(at + 4, 4));
    if (png.chunks.back() == "IHDR") {
      png.width = bigEndian32(bytes, at + 8);
      png.height = bigEndian32(bytes, at + 12);
      png.bitDepth = static_cast<unsigned char>(bytes.at(at + 16));
      png.colourType = static_cast<unsigned char>(bytes.at(at + 17));
      png.interlace = static_cast<unsigned char>(bytes.at(at + 20));
    }
    at += 12 + std::size_t{length};
  }
  if (png.bitDepth != 8 || png.colourType != 3) throw std::runtime_error("not 8-bit indexed");

  std::istringstream stream(bytes);
  png::image<png::index_pixel> image;
  image.read_stream(stream);
  for (const png::color& c : image.get_palette()) png.palette.push_back({c.red, c.green, c.blue});
  png.pixels.reserve(std::size_t{png.width} * png.height);
  for (std::uint32_t r = 0; r < image.get_height(); ++r) {
    for (std::uint32_t c = 0; c < image.get_width(); ++c) png.pixels.push_back(image[r][c]);
  }
  return png;
}

std::string imageDigest(const DecodedPng& png) {
  Fnv64 fnv;
  const std::uint32_t size[2] = {png.width, png.height};
  fnv.add(size, sizeof size);
  for (const auto& colour : png.palette) fnv.add(colour.data(), colour.size());
  fnv.add(png.pixels.data(), png.pixels.size());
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
