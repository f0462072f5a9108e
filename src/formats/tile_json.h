// TileJSON, the description of a tile layer that web maps read: the
// explorer serves one for each of its layers, and every archive carries one
// as its metadata (PMTiles and MBTiles readers and MapLibre take the
// members they know and pass over the rest). One writer for both, so that
// a layer is described the same way wherever it is published.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace terragram {

// A place on the web map in 10^-7 degrees, so that it is written exactly.
struct GeoPoint {
  std::int32_t lon = 0, lat = 0;
};

struct TileJson {
  std::string tilejson;  // the format's version ("3.0.0"); "" leaves it out
  std::string name, description, version;
  std::string type, format;  // MBTiles' "type" and "format"; "" leaves each out
  std::string scheme;        // "xyz" or "tms"; "" leaves it out
  std::vector<std::string> tiles;  // tile URL templates; none leaves the member out
  std::string encoding;      // raster-dem encoding ("terrarium"); "" for images
  int minzoom = 0, maxzoom = 0;
  std::optional<std::uint32_t> tileSize;
  struct Bounds {
    GeoPoint min, max;
  };
  std::optional<Bounds> bounds;
  struct Center {
    GeoPoint at;
    int zoom = 0;
  };
  std::optional<Center> center;
  // Members of this program's own, each a name and its value as JSON text,
  // written last in this order.
  std::vector<std::pair<std::string, std::string>> extra;
};

// The document, on one line, its members in the order above.
std::string tileJsonText(const TileJson& layer);

// 10^-7 degrees as decimal text with seven places, exact ("-0.0244141").
std::string degreesText(std::int32_t e7);

}  // namespace terragram
