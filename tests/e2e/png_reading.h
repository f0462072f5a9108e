// Reads back the PNG files the binary writes: header fields, chunk order,
// colour table and pixels, and a digest of what a viewer would see.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace terragram::e2e {

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bitDepth = 0;
  int colourType = 0;
  int interlace = 0;
  std::vector<std::string> chunks;  // chunk types in file order, IDAT repeated as stored
  std::vector<std::array<std::uint8_t, 3>> palette;
  std::vector<std::uint8_t> pixels;  // row after row, one palette index each

  std::uint8_t at(std::size_t row, std::size_t column) const { return pixels[row * width + column]; }
};

// Throws std::runtime_error when the bytes are not an 8-bit indexed PNG.
DecodedPng decodePng(const std::string& bytes);

// 64-bit FNV-1a over the size, the colour table and the pixels, as 16 hex
// digits: independent of how the image data happens to be compressed.
std::string imageDigest(const DecodedPng& png);
// 64-bit FNV-1a of a file's bytes, as 16 hex digits.
std::string fileDigest(const std::string& bytes);

std::string readFile(const std::string& path);

}  // namespace terragram::e2e
