/*
 * Works out which tiles a window covers at each zoom and walks them in archive order without
 * building a list. The constructor fixes one rectangle per zoom, their total and the zoom offset;
 * part() cuts the total into runs, and a Walker turns a run into tiles. The Walker descends a
 * quadtree over each zoom's Hilbert curve, dropping squares outside the rectangle or wholly before
 * the run's start. It holds a reference to its TileSet, which must outlive it.
 */
#include "export/pyramid/tile_set.h"

#include <algorithm>
#include <cmath>

#include "export/commands/command_line.h"

namespace terragram::exporter {
namespace {

// The explorer tiles of one axis that meet [low, low + width]: tile i
// covers [i * w, (i + 1) * w) with w = 2^(16 - z). Exact in double: the
// sum of two floats and a division by a power of two.
void axisRange(float low, float width, int z, std::int64_t& lo, std::int64_t& hi) {
  const double w = tileSpan(z);
  const double a = static_cast<double>(low), b = a + static_cast<double>(width);
  lo = static_cast<std::int64_t>(std::floor(a / w));
  // The upper edge is exclusive: at zoom 16, where w is 1, low 0.5 and width 1.5 end at 2.0 and
  // give tiles 0 to 1, not 2.
  hi = static_cast<std::int64_t>(std::ceil(b / w)) - 1;
  if (hi < lo) hi = lo;  // cannot happen for width > 0; kept for safety
}

// True if the range, shifted by half the grid, has no negative number and stays inside the grid.
// At archive zoom 1, half is 1 and only -1 and 0 fit on each axis.
bool fits(const TileRange& r, int archiveZoom) {
  const std::int64_t half = std::int64_t{1} << (archiveZoom - 1);
  return r.xLo >= -half && r.yLo >= -half && r.xHi < half && r.yHi < half;
}

}  // namespace

TileSet::TileSet(const PlaneWindow& window, int zoomMin, int zoomMax)
    : window_(window), zoomMin_(zoomMin), zoomMax_(zoomMax) {
  if (zoomMin < 0 || zoomMax > kMaxTileZoom || zoomMin > zoomMax) {
    throw UsageError("zooms must be A-B with 0 <= A <= B <= 24");
  }
  const double far = std::ldexp(1.0, 60);
  if (!std::isfinite(window.xmin) || !std::isfinite(window.ymin) ||
      !std::isfinite(window.width) || !(window.width > 0) ||
      std::fabs(double(window.xmin) + window.width) >= far || std::fabs(double(window.xmin)) >= far ||
      std::fabs(double(window.ymin) + window.width) >= far || std::fabs(double(window.ymin)) >= far) {
    throw UsageError("the window must be finite, with WIDTH greater than 0");
  }
  for (int z = zoomMin; z <= zoomMax; ++z) {
    TileRange r;
    // The axes cross over: columns x come from ymin and rows y from xmin.
    axisRange(window.ymin, window.width, z, r.xLo, r.xHi);
    axisRange(window.xmin, window.width, z, r.yLo, r.yHi);
    ranges_.push_back(r);
    total_ += r.count();
  }
  // Testing the deepest zoom is enough, since a window's tile numbers never get nearer to 0 as the
  // zoom grows.
  const TileRange& deepest = ranges_.back();
  if (deepest.xLo <= -kTileIndexLimit || deepest.yLo <= -kTileIndexLimit ||
      deepest.xHi >= kTileIndexLimit || deepest.yHi >= kTileIndexLimit) {
    throw UsageError("the window reaches beyond the explorer's tiles at zoom " +
                     std::to_string(zoomMax) + " (tile numbers from -16777215 to 16777215)");
  }
  // A window that fits at the top zoom fits at every deeper one: both the
  // tile numbers and the archive's grid double.
  while (!fits(ranges_.front(), zoomMin + offset_)) ++offset_;
  if (zoomMax + offset_ > kMaxArchiveZoom) {
    throw UsageError("the window lies too far from the origin for zoom " + std::to_string(zoomMax) +
                     ": its archive zoom would be " + std::to_string(zoomMax + offset_) +
                     ", beyond " + std::to_string(kMaxArchiveZoom));
  }
}

ZoomTile TileSet::archiveTile(int z, std::int64_t x, std::int64_t y) const {
  const int Z = z + offset_;
  const std::int64_t half = std::int64_t{1} << (Z - 1);
  return {Z, static_cast<std::uint32_t>(x + half), static_cast<std::uint32_t>(y + half)};
}

// Neighbouring parts share a boundary, so the parts cover the order with no gap or overlap. 10
// tiles in 3 parts split at 0, 3, 6 and 10, giving sizes 3, 3 and 4; with more parts than tiles
// some are empty. count must not be 0.
TileSet::Part TileSet::part(std::uint64_t index, std::uint64_t count) const {
  // floor(i * total / count) without overflow: total < 2^52, count <= 2^20.
  const auto boundary = [&](std::uint64_t i) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(total_) * i) / count);
  };
  return {boundary(index), boundary(index + 1) - boundary(index)};
}

// z_ starts one below the first zoom because startZoom() increments before it looks.
TileSet::Walker::Walker(const TileSet& set, Part part)
    : set_(set), skip_(part.first), left_(part.size), z_(set.zoomMin() - 1) {}

bool TileSet::Walker::startZoom() {
  while (++z_ <= set_.zoomMax()) {
    const TileRange& r = set_.range(z_);
    // A zoom that lies entirely before the run is passed over by its count alone, without a
    // descent.
    if (r.count() <= skip_) {
      skip_ -= r.count();
      continue;
    }
    const ZoomTile lo = set_.archiveTile(z_, r.xLo, r.yLo);
    const ZoomTile hi = set_.archiveTile(z_, r.xHi, r.yHi);
    rx0_ = lo.x, ry0_ = lo.y, rx1_ = hi.x, ry1_ = hi.y;
    // The root node is the zoom's whole grid, starting at curve position 0.
    stack_.assign(1, Node{z_ + set_.zoomOffset(), 0});
    return true;
  }
  return false;
}

// Counts the node's tiles inside the zoom's rectangle. The 4^level positions from d0 fill an
// aligned square, so clearing the low bits of any tile in it gives the corner: at level 2, column
// 6 becomes 4.
std::uint64_t TileSet::Walker::overlap(const Node& node, ZoomTile& origin) const {
  const int Z = z_ + set_.zoomOffset();
  origin = hilbertTile(Z, node.d0);
  const std::uint32_t side = std::uint32_t{1} << node.level;
  origin.x &= ~(side - 1);
  origin.y &= ~(side - 1);
  const auto span = [side](std::uint32_t o, std::uint32_t lo, std::uint32_t hi) -> std::uint64_t {
    const std::uint64_t a = std::max<std::uint64_t>(o, lo);
    const std::uint64_t b = std::min<std::uint64_t>(std::uint64_t{o} + side - 1, hi);
    return b < a ? 0 : b - a + 1;
  };
  return span(origin.x, rx0_, rx1_) * span(origin.y, ry0_, ry1_);
}

// Resumes from the stack the last call left, and returns nothing once the run is used up or the
// zooms end.
std::optional<PyramidTile> TileSet::Walker::next() {
  while (left_ > 0) {
    if (stack_.empty() && !startZoom()) break;
    while (!stack_.empty()) {
      const Node node = stack_.back();
      stack_.pop_back();
      ZoomTile origin;
      const std::uint64_t inside = overlap(node, origin);
      if (inside == 0) continue;
      // Tiles before the run are dropped a square at a time. A node that gets past this at level 0
      // holds one tile and finds skip_ at 0, so it belongs to the run.
      if (inside <= skip_) {
        skip_ -= inside;
        continue;
      }
      if (node.level == 0) {
        --left_;
        const int Z = z_ + set_.zoomOffset();
        const std::int64_t half = std::int64_t{1} << (Z - 1);
        return PyramidTile{z_, static_cast<std::int32_t>(std::int64_t{origin.x} - half),
                           static_cast<std::int32_t>(std::int64_t{origin.y} - half),
                           firstTileId(Z) + node.d0};
      }
      // Children go on the stack last first, so the first comes off next.
      const std::uint64_t quarter = std::uint64_t{1} << (2 * (node.level - 1));
      // A level 2 node at position 32 has children at 32, 36, 40 and 44, each covering 4
      // positions.
      for (int i = 3; i >= 0; --i) stack_.push_back({node.level - 1, node.d0 + i * quarter});
    }
  }
  return std::nullopt;
}

}  // namespace terragram::exporter
