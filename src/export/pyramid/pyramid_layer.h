// What a pyramid archive holds, as its metadata says: the layer (the tiles
// of one palette, or Terrarium elevation tiles; the spiral), the window of
// the plane, the zooms and the grid offset, the tile size and the
// terragram version that rendered it, and for a part of a sharded build
// its number. Merge compares parts through this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "export/pyramid/tile_set.h"
#include "map/terrain.h"

namespace terragram::exporter {

struct PyramidLayer {
  PlaneWindow window;
  int zoomMin = 0, zoomMax = 0;
  bool dem = false;  // Terrarium elevation tiles instead of palette tiles
  int palette = 1;   // palette tiles only
  SpiralKind spiral = SpiralKind::Logarithmic;
  std::uint32_t tileSize = 256;
  std::string version;
  bool operator==(const PyramidLayer&) const = default;
};

// The most parts a pyramid is split into.
inline constexpr std::uint64_t kMaxParts = std::uint64_t{1} << 20;

struct PartNumber {
  std::uint64_t index = 0, count = 1;
  bool operator==(const PartNumber&) const = default;
};


// The archive's JSON metadata. `set` is the layer's tile set.
std::string metadataJson(const PyramidLayer& layer, const TileSet& set,
                         const std::optional<PartNumber>& part);

// Reads metadataJson's text back; throws std::runtime_error naming the
// member at fault when the text is not a terragram pyramid's metadata:
// numbers out of range (zooms beyond 24, a part count beyond kMaxParts),
// a window no pyramid has, or a zoom offset or tile count other than the
// window's.
struct ArchiveDescription {
  PyramidLayer layer;
  int zoomOffset = 1;
  std::optional<PartNumber> part;
};
ArchiveDescription parseMetadata(const std::string& text);

// How two layers differ, in words ("palette 2, not 1"), or "" when equal.
std::string layerDifference(const PyramidLayer& found, const PyramidLayer& expected);

// Where the window lies on the web map, as the PMTiles header, the TileJSON
// metadata and MBTiles' `bounds` and `center` give it, in 10^-7 degrees:
// the window's own edges (not those of the tiles that meet it), its centre,
// and the archive zoom at which it fills a view of about kViewPixels (the
// deepest at which its width fits, within the archive's zooms). Longitude
// follows the plane's y (the columns), latitude its x (rows, down is south).
inline constexpr int kViewPixels = 1024;
struct MapView {
  std::int32_t minLon = 0, minLat = 0, maxLon = 0, maxLat = 0;
  std::int32_t centerLon = 0, centerLat = 0;
  int minZoom = 0, maxZoom = 0, centerZoom = 0;  // archive zooms
};
MapView mapViewOf(const TileSet& set);

}  // namespace terragram::exporter
