/*
 * Turns a pyramid's description into archive metadata and back, and places its window on the web
 * map. metadataJson writes the usual TileJSON members for viewers plus a "terragram" object;
 * parseMetadata reads only that object and rebuilds the tile set from its window and zooms to
 * check the stored offset and tile count. A new layer field therefore has to be written, read back
 * and compared in layerDifference.
 */
#include "export/pyramid/pyramid_layer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "formats/json.h"
#include "formats/tile_json.h"

namespace terragram::exporter {
namespace {

// For required members: absence is an error that names the member. The result refers into the
// parsed document, which has to outlive it.
const json::Value& member(const json::Value& object, const char* name) {
  const json::Value* v = object.find(name);
  if (v == nullptr) throw std::runtime_error(std::string("metadata without \"") + name + "\"");
  return *v;
}

float floatMember(const json::Value& object, const char* name) {
  const json::Value& v = member(object, name);
  float value = 0;
  // Parsed straight to float, so the text is rounded only once. A number beyond the float range,
  // such as 1e99, sets r.ec and is refused too.
  const auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), value);
  if (v.type != json::Value::Type::Number || r.ec != std::errc{}) {
    throw std::runtime_error(std::string("metadata: \"") + name + "\" is not a number");
  }
  return value;
}

std::int64_t wholeNumber(const json::Value& v, const std::string& name, std::int64_t min,
                         std::int64_t max) {
  std::int64_t value = 0;
  const auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), value);
  // The test of r.ptr refuses fractions and exponents: in "3.0" and "3e1" parsing stops after the
  // 3. Both limits are inclusive.
  if (v.type != json::Value::Type::Number || r.ec != std::errc{} ||
      r.ptr != v.text.data() + v.text.size() || value < min || value > max) {
    throw std::runtime_error("metadata: \"" + name + "\" is not a whole number from " +
                             std::to_string(min) + " to " + std::to_string(max));
  }
  return value;
}

std::int64_t intMember(const json::Value& object, const char* name, std::int64_t min,
                       std::int64_t max) {
  return wholeNumber(member(object, name), name, min, max);
}

}  // namespace

MapView mapViewOf(const TileSet& set) {
  const int K = set.zoomOffset();
  // The archive's world spans the plane from -2^(15+K) to 2^(15+K).
  const double half = std::ldexp(1.0, 15 + K);
  // With K = 1, half is 65536, so y = 32768 gives 90 degrees, stored as 900000000. The far edge,
  // 180 degrees, becomes 1800000000 and still fits 32 bits.
  const auto lon = [&](double y) {
    return static_cast<std::int32_t>(std::lround(y / half * 180.0 * 1e7));
  };
  // The inverse of the Web Mercator projection. The minus sign puts small x in the north: x = 0 is
  // the equator, and x = -half gives about 85.05 degrees.
  const auto lat = [&](double x) {
    const double n = -M_PI * (x / half);
    return static_cast<std::int32_t>(std::lround(std::atan(std::sinh(n)) * 180.0 / M_PI * 1e7));
  };
  const PlaneWindow& w = set.window();
  // Widened to double before any sum. In float, 65536 + 0.001 would round back to 65536 and the
  // window would lose its width.
  const double xmin = w.xmin, ymin = w.ymin, width = w.width;
  MapView v;
  v.minLon = lon(ymin);
  v.maxLon = lon(ymin + width);
  // Latitude falls as x grows, so the far x edge gives the minimum.
  v.minLat = lat(xmin + width);
  v.maxLat = lat(xmin);
  v.centerLon = lon(ymin + width / 2);
  // Projected from the middle of the plane window; the mean of the two latitudes would be another
  // point, as the projection is not linear in x.
  v.centerLat = lat(xmin + width / 2);
  v.minZoom = set.zoomMin() + K;
  v.maxZoom = set.zoomMax() + K;
  // At archive zoom Z the window is width * 2^(Z - 8 - K) pixels wide: it
  // fits kViewPixels = 2^10 while width * 2^Z <= 2^(18 + K). With width =
  // m * 2^e, 1/2 <= m < 1, the deepest such Z is 18 + K - e, one more when
  // m is exactly 1/2.
  int e = 0;
  // Width 256 is 1/2 * 2^9, so with K = 1 fits is 18 + 1 - 9 + 1 = 11, and 256 * 2^11 is exactly
  // the limit 2^19. Width 300 has the same e but a larger m and gets 10.
  const double m = std::frexp(width, &e);
  // The 18 below is 8 + 10, the 10 coming from kViewPixels = 2^10, so a change of the constant
  // must change the formula too.
  static_assert(kViewPixels == 1024);
  const int fits = 18 + K - e + (m == 0.5 ? 1 : 0);
  // The zoom that fits may lie outside the pyramid; clamping picks the nearest zoom that the
  // archive has.
  v.centerZoom = std::clamp(fits, v.minZoom, v.maxZoom);
  return v;
}

std::string metadataJson(const PyramidLayer& layer, const TileSet& set,
                         const std::optional<PartNumber>& part) {
  const int K = set.zoomOffset();
  const MapView view = mapViewOf(set);
  const std::string what =
      layer.dem ? "elevation (Terrarium)" : "palette " + std::to_string(layer.palette);
  TileJson t;
  t.name = "terragram " + what + ", " +
           (layer.spiral == SpiralKind::Linear ? "linear" : "logarithmic") + " spiral";
  t.description = "terragram-export pyramid of the window x " + json::number(layer.window.xmin) +
                  ", y " + json::number(layer.window.ymin) + ", width " +
                  json::number(layer.window.width) + ", explorer zooms " +
                  std::to_string(layer.zoomMin) + " to " + std::to_string(layer.zoomMax);
  t.version = layer.version;
  t.type = "baselayer";
  t.format = "png";
  // MapLibre's raster-dem sources read the encoding from the TileJSON.
  if (layer.dem) t.encoding = "terrarium";
  // These are archive zooms, while "zooms" in the terragram object below keeps the explorer's.
  // With K = 1, explorer zooms 0 to 3 appear here as 1 to 4.
  t.minzoom = view.minZoom;
  t.maxzoom = view.maxZoom;
  t.bounds = TileJson::Bounds{{view.minLon, view.minLat}, {view.maxLon, view.maxLat}};
  t.center = TileJson::Center{{view.centerLon, view.centerLat}, view.centerZoom};

  // What merge and site read back (parseMetadata).
  std::string own = "{";
  if (layer.dem) {
    own += "\"layer\":\"dem\",\"encoding\":\"terrarium\"";
  } else {
    own += "\"layer\":\"palette\",\"palette\":" + std::to_string(layer.palette);
  }
  own += ",\"spiral\":" + json::quote(spiralName(layer.spiral));
  // The numbers need to read back as the same floats, because layerDifference compares windows
  // with ==.
  own += ",\"window\":{\"xmin\":" + json::number(layer.window.xmin) +
         ",\"ymin\":" + json::number(layer.window.ymin) +
         ",\"width\":" + json::number(layer.window.width) + "}";
  own += ",\"zooms\":[" + std::to_string(layer.zoomMin) + "," + std::to_string(layer.zoomMax) + "]";
  own += ",\"zoom_offset\":" + std::to_string(K);
  own += ",\"tile_size\":" + std::to_string(layer.tileSize);
  // Counts the tiles of the whole set, in a part's metadata as well; parseMetadata compares it
  // with the set it rebuilds.
  own += ",\"tiles\":" + std::to_string(set.size());
  own += ",\"version\":" + json::quote(layer.version);
  if (part) {
    own += ",\"part\":{\"index\":" + std::to_string(part->index) +
           ",\"count\":" + std::to_string(part->count) + "}";
  }
  t.extra.emplace_back("terragram", own + "}");
  return tileJsonText(t);
}

// Checks each member by itself first, then the members against each other. "tiles" and "part" may
// be absent; the rest is required, with "encoding" asked of elevation layers only and "palette" of
// palette layers only.
ArchiveDescription parseMetadata(const std::string& text) {
  const json::Value doc = json::parse(text);
  const json::Value* t = doc.find("terragram");
  if (t == nullptr || t->type != json::Value::Type::Object) {
    throw std::runtime_error("not a terragram pyramid (no \"terragram\" in its metadata)");
  }
  ArchiveDescription d;
  const std::string& kind = member(*t, "layer").text;
  if (kind == "dem") {
    if (member(*t, "encoding").text != "terrarium") {
      throw std::runtime_error("metadata: unknown elevation encoding");
    }
    // The palette keeps its default here, so two elevation layers read from metadata compare equal
    // in that field.
    d.layer.dem = true;
  } else if (kind == "palette") {
    d.layer.palette = static_cast<int>(intMember(*t, "palette", 0, 15));
  } else {
    throw std::runtime_error("metadata: unknown layer");
  }
  const std::optional<SpiralKind> spiral = spiralFromName(member(*t, "spiral").text);
  if (!spiral) throw std::runtime_error("metadata: unknown spiral");
  d.layer.spiral = *spiral;
  const json::Value& w = member(*t, "window");
  d.layer.window = {floatMember(w, "xmin"), floatMember(w, "ymin"), floatMember(w, "width")};
  const json::Value& zooms = member(*t, "zooms");
  if (zooms.type != json::Value::Type::Array || zooms.items.size() != 2) {
    throw std::runtime_error("metadata: \"zooms\" is not [A, B]");
  }
  d.layer.zoomMin = static_cast<int>(wholeNumber(zooms.items[0], "zooms", 0, kMaxTileZoom));
  d.layer.zoomMax = static_cast<int>(wholeNumber(zooms.items[1], "zooms", 0, kMaxTileZoom));
  if (d.layer.zoomMin > d.layer.zoomMax) {
    throw std::runtime_error("metadata: \"zooms\" is out of order");
  }
  d.zoomOffset = static_cast<int>(intMember(*t, "zoom_offset", 1, kMaxArchiveZoom));
  d.layer.tileSize = static_cast<std::uint32_t>(intMember(*t, "tile_size", 1, 65535));
  d.layer.version = member(*t, "version").text;
  // The window and zooms must make a tile set, with the offset and the
  // number of tiles the file says.
  std::uint64_t tiles = 0;
  int offset = 0;
  try {
    // Built only to validate and to be asked for its size and offset. Whatever it throws is
    // reworded to name the two members it came from.
    const TileSet set(d.layer.window, d.layer.zoomMin, d.layer.zoomMax);
    tiles = set.size();
    offset = set.zoomOffset();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("metadata: \"window\" and \"zooms\": ") + e.what());
  }
  // A stored offset that disagrees with the window would shift every archive zoom, so it is
  // refused rather than corrected.
  if (d.zoomOffset != offset) {
    throw std::runtime_error("metadata: \"zoom_offset\" is " + std::to_string(d.zoomOffset) +
                             ", the window's is " + std::to_string(offset));
  }
  if (const json::Value* count = t->find("tiles")) {
    // The lower limit of 0 is checked before the cast, so a negative count cannot turn into a huge
    // unsigned one.
    if (static_cast<std::uint64_t>(wholeNumber(*count, "tiles", 0, INT64_MAX)) != tiles) {
      throw std::runtime_error("metadata: \"tiles\" is " + count->text + ", the window has " +
                               std::to_string(tiles));
    }
  }
  if (const json::Value* p = t->find("part")) {
    const auto count = static_cast<std::uint64_t>(intMember(*p, "count", 1, kMaxParts));
    const auto index = static_cast<std::uint64_t>(intMember(*p, "index", 0, kMaxParts - 1));
    // Parts count from 0: with a count of 4 the index runs from 0 to 3, and index 4 is refused
    // here although it passes the range check above.
    if (index >= count) {
      throw std::runtime_error("metadata: \"part\" " + std::to_string(index) + " of " +
                               std::to_string(count) + " does not exist");
    }
    d.part = PartNumber{index, count};
  }
  return d;
}

// Reports only the first difference, in the order tested. A layer field without a test here could
// differ and still yield "", which callers read as equal.
std::string layerDifference(const PyramidLayer& found, const PyramidLayer& expected) {
  const auto window = [](const PlaneWindow& w) {
    return json::number(w.xmin) + " " + json::number(w.ymin) + " " + json::number(w.width);
  };
  const auto kind = [](const PyramidLayer& l) {
    return l.dem ? std::string("elevation tiles") : "palette " + std::to_string(l.palette);
  };
  if (found.dem != expected.dem) return kind(found) + ", not " + kind(expected);
  // Both layers are of the same kind by now, so the message can speak of palettes alone.
  if (found.palette != expected.palette) {
    return "palette " + std::to_string(found.palette) + ", not " + std::to_string(expected.palette);
  }
  if (found.spiral != expected.spiral) {
    return std::string(spiralName(found.spiral)) + " spiral, not " + spiralName(expected.spiral);
  }
  if (!(found.window == expected.window)) {
    return "window " + window(found.window) + ", not " + window(expected.window);
  }
  if (found.zoomMin != expected.zoomMin || found.zoomMax != expected.zoomMax) {
    return "zooms " + std::to_string(found.zoomMin) + "-" + std::to_string(found.zoomMax) +
           ", not " + std::to_string(expected.zoomMin) + "-" + std::to_string(expected.zoomMax);
  }
  if (found.tileSize != expected.tileSize) return "another tile size";
  if (found.version != expected.version) {
    return "terragram " + found.version + ", not " + expected.version;
  }
  return "";
}

}  // namespace terragram::exporter
