// Web files built into the programs, so that no page needs the network:
// the explorer's page (web/) under "/<name>", the static site's own page
// (web/site/) under "/site/<name>", Debian's Leaflet under
// "/leaflet/<name>", the vendored MapLibre under "/maplibre/<name>" and the
// vendored PMTiles reader under "/pmtiles/<name>".
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace terragram::webassets {

struct Asset {
  std::string_view path;  // "/index.html", "/leaflet/leaflet.js"
  const unsigned char* data;
  std::size_t size;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// Every embedded file.
std::span<const Asset> embeddedAssets();

// What the explorer serves: everything but the static site's own files.
std::vector<Asset> explorerAssets();

// What a static site folder holds, paths relative to the folder
// ("index.html", "leaflet/leaflet.js"): its page, the explorer's page logic
// and style it shares, Leaflet and the PMTiles reader, and MapLibre when
// `relief` (the site has elevation tiles for a 3D view).
std::vector<Asset> siteAssets(bool relief);

// What a static site without archives holds (paths relative to the folder):
// the explorer's page, which draws every tile in the browser with the
// JavaScript package beside it, and its libraries.
std::vector<Asset> planeSiteAssets();

// The Content-Type for a file name, by its extension.
std::string_view contentTypeFor(std::string_view path);

}  // namespace terragram::webassets
