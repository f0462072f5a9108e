// The tiles of a pyramid: every explorer tile at zooms A..B that meets a
// window of the plane, numbered in the archive's order (Hilbert curves,
// zoom after zoom), and the contiguous runs of that order that the parts
// of a sharded build take.
//
// The plane's origin sits at the centre of the web-map world: explorer
// tile (z, x, y) is archive tile (z + K, x + 2^(z+K-1), y + 2^(z+K-1)),
// with the smallest K >= 1 for which the window's tiles fit. Zoom z + K of
// the archive then covers the square of the plane from -2^(15+K) to
// 2^(15+K) on both axes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "export/archive/hilbert.h"
#include "formats/tile_grid.h"

namespace terragram::exporter {

// The deepest archive zoom a JavaScript reader can address: tile numbers
// stay below 2^53.
inline constexpr int kMaxArchiveZoom = 26;

struct PlaneWindow {
  float xmin = 0, ymin = 0, width = 0;  // rows follow x, columns follow y
  bool operator==(const PlaneWindow&) const = default;
};

// Explorer tile numbers, inclusive: columns x (from ymin), rows y (from xmin).
struct TileRange {
  std::int64_t xLo = 0, xHi = -1, yLo = 0, yHi = -1;
  std::uint64_t count() const {
    return xHi < xLo || yHi < yLo ? 0 : std::uint64_t(xHi - xLo + 1) * std::uint64_t(yHi - yLo + 1);
  }
};

// An explorer tile with its archive number.
struct PyramidTile {
  int z = 0;                // explorer zoom
  std::int32_t x = 0, y = 0;  // explorer column and row
  std::uint64_t id = 0;     // archive tile number
};

class TileSet {
 public:
  // Throws UsageError when the window is not finite or not positive, the
  // zooms are out of order or beyond 24, or the tiles lie beyond what the
  // explorer or an archive can number.
  TileSet(const PlaneWindow& window, int zoomMin, int zoomMax);

  const PlaneWindow& window() const { return window_; }
  int zoomMin() const { return zoomMin_; }
  int zoomMax() const { return zoomMax_; }
  int zoomOffset() const { return offset_; }  // K
  const TileRange& range(int z) const { return ranges_[z - zoomMin_]; }
  std::uint64_t size() const { return total_; }

  ZoomTile archiveTile(int z, std::int64_t x, std::int64_t y) const;

  // Part `index` of `count`: positions [first, first + size) of the order.
  struct Part {
    std::uint64_t first = 0, size = 0;
  };
  Part part(std::uint64_t index, std::uint64_t count) const;

  // Calls `visit` for the tiles at positions [first, first + size) of the
  // archive order, in that order, without listing the set.
  template <typename Visit>
  void forEach(Part part, Visit&& visit) const;

  // The walk's state, for forEach.
  class Walker {
   public:
    Walker(const TileSet& set, Part part);
    std::optional<PyramidTile> next();

   private:
    struct Node {
      int level;           // the node covers a square of 2^level tiles
      std::uint64_t d0;    // its first position on the zoom's curve
    };
    bool startZoom();
    std::uint64_t overlap(const Node& node, ZoomTile& origin) const;

    const TileSet& set_;
    std::uint64_t skip_, left_;
    int z_;
    std::uint32_t rx0_ = 0, rx1_ = 0, ry0_ = 0, ry1_ = 0;  // the zoom's rectangle, archive numbers
    std::vector<Node> stack_;
  };

 private:
  PlaneWindow window_;
  int zoomMin_, zoomMax_, offset_ = 1;
  std::vector<TileRange> ranges_;
  std::uint64_t total_ = 0;
};

template <typename Visit>
void TileSet::forEach(Part part, Visit&& visit) const {
  Walker walker(*this, part);
  while (const auto tile = walker.next()) visit(*tile);
}

}  // namespace terragram::exporter
