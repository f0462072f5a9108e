// Files served from inside the binary: the viewer page (web/) under
// "/<name>", Debian's Leaflet under "/leaflet/<name>" and the vendored
// MapLibre under "/maplibre/<name>", embedded when the program is built, so
// the viewer works with no network.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace terragram::explore {

struct Asset {
  std::string_view path;  // "/index.html", "/leaflet/leaflet.js"
  const unsigned char* data;
  std::size_t size;
};

std::span<const Asset> embeddedAssets();

// The Content-Type for a file name, by its extension.
std::string_view contentTypeFor(std::string_view path);

}  // namespace terragram::explore
