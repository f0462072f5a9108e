/*
 * Picks subsets of the embedded files by path prefix. The results are copies of the table's
 * entries whose views still point at the embedded data.
 */
#include <string>

#include "webassets/assets.h"

namespace terragram::webassets {
namespace {

constexpr std::string_view kSitePage = "/site/";
constexpr std::string_view kPmtiles = "/pmtiles/";
constexpr std::string_view kMaplibre = "/maplibre/";

}  // namespace

std::vector<Asset> explorerAssets() {
  std::vector<Asset> out;
  for (const Asset& a : embeddedAssets()) {
    if (!a.path.starts_with(kSitePage) && !a.path.starts_with(kPmtiles)) out.push_back(a);
  }
  return out;
}

std::vector<Asset> siteAssets(bool relief) {
  std::vector<Asset> out;
  // Taken by value, because the path is shortened below and the shared table must stay as it is.
  for (Asset a : embeddedAssets()) {
    if (a.path.starts_with(kSitePage)) {
      // "/site/index.html" becomes "index.html", at the top of the folder.
      a.path.remove_prefix(kSitePage.size());
    } else if (a.path == "/viewer-core.js" || a.path == "/viewer-controls.js" ||
               a.path == "/viewer.css" || a.path == "/engine-tiles.js" ||
               a.path.starts_with("/leaflet/") || a.path.starts_with(kPmtiles) ||
               (relief && a.path.starts_with(kMaplibre))) {
      // Only the slash goes, so library files keep their subfolder.
      a.path.remove_prefix(1);
    } else {
      continue;
    }
    out.push_back(a);
  }
  return out;
}

std::vector<Asset> planeSiteAssets() {
  std::vector<Asset> out = explorerAssets();
  for (Asset& a : out) a.path.remove_prefix(1);
  return out;
}

}  // namespace terragram::webassets
