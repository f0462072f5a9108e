// /config.json: what the viewer page needs to know about this server -
// its map size limit and version, which optional routes it serves, and
// where its sibling programs are when it runs from a build tree, so that
// the commands the page prints work as copied.
#pragma once

#include <cstdint>
#include <string>

namespace terragram::explore {

struct PageConfig {
  std::uint32_t maxSize = 0;
  std::string version;
  bool elevation = false;  // /dem/{spiral}/{z}/{x}/{y}.png is served
  bool heights = false;    // /heights.png and /heights.tif are served
  std::string terragram;        // absolute path in a build tree, else empty
  std::string terragramExport;  // likewise
  // The JavaScript package's entry when /engine/ is served, else empty;
  // whether the page draws tiles in the browser at first.
  std::string engine;
  bool renderInBrowser = false;
};

// The settings of this process: the routes routeFor() knows, and the
// build tree the executable `exePath` sits in (a folder holding
// CMakeCache.txt), if any.
PageConfig pageConfigFor(std::uint32_t maxSize, const std::string& exePath);

std::string pageConfigJson(const PageConfig& config);

}  // namespace terragram::explore
