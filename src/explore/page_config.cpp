/*
 * Collects what this process can tell the viewer page and writes it as one JSON object;
 * pageConfigFor() leaves engine and renderInBrowser at their defaults for the caller to fill in
 * before pageConfigJson() runs.
 */
#include "explore/page_config.h"

#include <filesystem>

#include "explore/routes.h"
#include "formats/json.h"
#include "terragram/version.h"

namespace terragram::explore {

PageConfig pageConfigFor(std::uint32_t maxSize, const std::string& exePath) {
  PageConfig config;
  config.maxSize = maxSize;
  config.version = TERRAGRAM_VNUM;
  // routeFor() turns a path it has no rule for into an Asset, so both Asset and Error mean that
  // the route is not served.
  config.elevation = routeFor("/dem/log/0/0/0.png").kind != Route::Kind::Error &&
                     routeFor("/dem/log/0/0/0.png").kind != Route::Kind::Asset;
  config.heights = routeFor("/heights.png").kind != Route::Kind::Error &&
                   routeFor("/heights.png").kind != Route::Kind::Asset;
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path dir = fs::path(exePath).parent_path();
  // An empty exePath would make dir empty and test the working directory instead. The error_code
  // overload makes a failed lookup count as absent rather than throw.
  if (!exePath.empty() && fs::exists(dir / "CMakeCache.txt", error)) {
    if (fs::exists(dir / "terragram", error)) config.terragram = (dir / "terragram").string();
    if (fs::exists(dir / "terragram-export", error)) {
      config.terragramExport = (dir / "terragram-export").string();
    }
  }
  return config;
}

std::string pageConfigJson(const PageConfig& c) {
  std::string json = "{\"maxSize\":" + std::to_string(c.maxSize) + ",\"version\":" + json::quote(c.version) +
                     ",\"elevation\":" + (c.elevation ? "true" : "false") +
                     ",\"heights\":" + (c.heights ? "true" : "false");
  if (!c.terragram.empty()) json += ",\"terragram\":" + json::quote(c.terragram);
  if (!c.terragramExport.empty()) json += ",\"terragramExport\":" + json::quote(c.terragramExport);
  // "render" is written only together with "engine".
  if (!c.engine.empty()) {
    json += ",\"engine\":" + json::quote(c.engine) +
            ",\"render\":" + (c.renderInBrowser ? "\"browser\"" : "\"server\"");
  }
  return json + "}";
}

}  // namespace terragram::explore
