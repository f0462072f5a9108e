/*
 * Builds a layer's description by appending members to one string in a fixed order. Empty or unset
 * optional members are skipped, while name, description, version and both zooms are written
 * regardless. Coordinates go through degreesText, which uses integers only, so no rounding enters.
 */
#include "formats/tile_json.h"

#include "formats/json.h"

namespace terragram {

std::string degreesText(std::int32_t e7) {
  // Seven decimals, exact: the integer written with a decimal point.
  const bool negative = e7 < 0;
  // Widened before negating, since -2147483648 has no positive counterpart in 32 bits.
  const std::int64_t a = negative ? -std::int64_t{e7} : e7;
  std::string frac = std::to_string(a % 10000000);
  // Puts back the leading zeros to_string drops: -244141 leaves 244141, padded to 0244141, so the
  // text is -0.0244141.
  frac.insert(0, 7 - frac.size(), '0');
  std::string text = negative ? "-" : "";
  text += std::to_string(a / 10000000);
  text += '.';
  return text + frac;
}

std::string tileJsonText(const TileJson& t) {
  std::string text;
  const auto add = [&](const std::string& name, const std::string& value) {
    // Empty text marks the first member, which opens the brace; name is added unconditionally, so
    // the closing brace has its match.
    text += text.empty() ? "{" : ",";
    text += json::quote(name) + ":" + value;
  };
  const auto addText = [&](const char* name, const std::string& value) {
    if (!value.empty()) add(name, json::quote(value));
  };
  addText("tilejson", t.tilejson);
  add("name", json::quote(t.name));
  add("description", json::quote(t.description));
  add("version", json::quote(t.version));
  addText("type", t.type);
  addText("format", t.format);
  addText("scheme", t.scheme);
  if (!t.tiles.empty()) {
    std::string list;
    for (const std::string& url : t.tiles) {
      if (!list.empty()) list += ',';
      list += json::quote(url);
    }
    add("tiles", "[" + list + "]");
  }
  addText("encoding", t.encoding);
  add("minzoom", std::to_string(t.minzoom));
  add("maxzoom", std::to_string(t.maxzoom));
  if (t.tileSize) add("tileSize", std::to_string(*t.tileSize));
  if (t.bounds) {
    add("bounds", std::string("[") + degreesText(t.bounds->min.lon) + "," + degreesText(t.bounds->min.lat) +
                      "," + degreesText(t.bounds->max.lon) + "," +
                      degreesText(t.bounds->max.lat) + "]");
  }
  if (t.center) {
    add("center", std::string("[") + degreesText(t.center->at.lon) + "," + degreesText(t.center->at.lat) +
                      "," + std::to_string(t.center->zoom) + "]");
  }
  // These values go in as they stand, without quoting, so each must already be valid JSON.
  for (const auto& [name, value] : t.extra) add(name, value);
  return text + "}";
}

}  // namespace terragram
