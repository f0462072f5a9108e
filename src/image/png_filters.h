// PNG's Paeth filter (filter type 4) for one row: each byte minus the
// predictor of its left, upper and upper-left neighbours (0 beyond the
// image), taken from the unfiltered rows. `Bpp` is the bytes a pixel (the
// distance to the left neighbour): 1 for palette indices, 3 for RGB.
// Plain integer arithmetic over the unfiltered input alone, which the
// compiler turns into vector code; the bytes are the same on every machine.
#pragma once

#include <cstddef>

namespace terragram {

template <std::size_t Bpp>
void paethFilter(const unsigned char* row, const unsigned char* up, std::size_t n,
                 unsigned char* out) {
  const std::size_t first = n < Bpp ? n : Bpp;
  if (up == nullptr) {
    // b = c = 0: the predictor is the left neighbour.
    for (std::size_t i = 0; i < first; ++i) out[i] = row[i];
    for (std::size_t i = Bpp; i < n; ++i) out[i] = static_cast<unsigned char>(row[i] - row[i - Bpp]);
    return;
  }
  // a = c = 0: the predictor is b.
  for (std::size_t i = 0; i < first; ++i) out[i] = static_cast<unsigned char>(row[i] - up[i]);
  for (std::size_t i = Bpp; i < n; ++i) {
    const int a = row[i - Bpp], b = up[i], c = up[i - Bpp];
    const int pa = b > c ? b - c : c - b;                                // |p - a| with p = a + b - c
    const int pb = a > c ? a - c : c - a;                                // |p - b|
    const int pc = (a + b - 2 * c) < 0 ? 2 * c - a - b : a + b - 2 * c;  // |p - c|
    const int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    out[i] = static_cast<unsigned char>(row[i] - predictor);
  }
}

}  // namespace terragram
