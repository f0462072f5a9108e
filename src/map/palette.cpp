#include "map/palette.h"

#include <cstdint>

#include "map/cmap.h"
#include "noise/fnv.h"

namespace terragram {
namespace {

constexpr int kColours = 256;

png::color rgb(int r, int g, int b) {
  return png::color(static_cast<png::byte>(r), static_cast<png::byte>(g),
                    static_cast<png::byte>(b));
}

// Green of the Natural water band (red of Weird's): a gentle quadratic rise.
int waterRamp(int x) { return (x / 3) + 4 * ((x * x) / 768); }

png::color natural(int x) {
  if (x <= 131) return rgb(0, waterRamp(x), x + 70);
  if (x <= 135) return rgb(240, 240, 64);
  if (x <= 199) return rgb(216 - x, 348 - x, (x - 100) / 2);
  if (x <= 247) return rgb(0, 348 - x, x - 160);
  if (x <= 251) return rgb(x - 64, 248, x - 24);
  return rgb(x - 24, x - 12, x - 8);
}

// Arctic and Alien share their water, their beach line and their snow; Alien
// stretches the sand band and turns the next one green.
png::color polar(int x, bool alien) {
  if (x <= 148) return rgb(0, 0, x + 77);
  if (x == 149) return rgb(0, 128, 255);
  const int sand_end = alien ? 161 : 154;
  if (x <= sand_end) return rgb(705 - 3 * x, 240, 4 * x - 556);
  if (!alien && x <= 161) return rgb(194 - x, 342 - x, x + 94);
  if (alien && x <= 181) return rgb(194 - x, 342 - x, x - 162);
  return rgb(x - 4, x - 2, x);
}

png::color weird(int x) {
  if (x <= 131) return rgb(waterRamp(x), 0, x + 70);
  if (x <= 135) return rgb(240, 240, 64);
  if (x <= 199) return rgb(348 - x, 216 - x, (x - 100) / 2);
  if (x <= 239) return rgb(348 - x, 0, (x - 100) / 2);
  return rgb(x - 12, x - 24, x - 8);
}

png::color twoTone(int x) { return x <= 131 ? rgb(0, 0, 100) : rgb(48, 180, 48); }

// Contour lines every ten indices below and above a dark shore band.
png::color contour(int x) {
  if (x >= 132 && x <= 135) return rgb(64, 64, 64);
  if (x <= 131 && (132 - x) % 10 == 0) return rgb(128, 128, 128);
  if (x >= 136 && (x - 135) % 10 == 0) return rgb(192, 192, 192);
  return rgb(255, 255, 255);
}

void fillHashed(png::palette& ret) {
  std::uint32_t h = 0xFFFFFFFFu;
  for (auto& colour : ret) {
    h = FNV32a(h);
    colour = rgb(h & 255u, (h >> 8) & 255u, (h >> 16) & 255u);
  }
}

}  // namespace

png::palette genColorMap(int type) {
  png::palette ret(kColours, rgb(0, 0, 0));
  if (type < 0 || type >= numMaps) return ret;
  if (type == 15) {
    fillHashed(ret);
    return ret;
  }
  for (int x = 0; x < kColours; ++x) {
    switch (type) {
      case Greyscale:
        ret[x] = rgb(x, x, x);
        break;
      case Natural:
        ret[x] = natural(x);
        break;
      case Arctic:
        ret[x] = polar(x, false);
        break;
      case Alien:
        ret[x] = polar(x, true);
        break;
      case Weird:
        ret[x] = weird(x);
        break;
      case 5:
        ret[x] = twoTone(x);
        break;
      case 6:
        ret[x] = contour(x);
        break;
      default:  // 7..14: a slot of the built-in table
        ret[x] = rgb(cmap[type][x][0], cmap[type][x][1], cmap[type][x][2]);
        break;
    }
  }
  return ret;
}

}  // namespace terragram
