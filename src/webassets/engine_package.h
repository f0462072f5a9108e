// The JavaScript package (scripts/build-wasm.sh builds it into
// build-wasm/package/), which the explorer serves and a static site holds
// under "engine/" so that their pages render tiles in the browser: the
// engine in WebAssembly gives the same pixels as this program.
#pragma once

#include <string>
#include <vector>

namespace terragram::webassets {

struct PackageFile {
  std::string name;  // "index.js", "engine.wasm"
  std::string bytes;
};

struct EnginePackage {
  std::string version;  // package.json's
  std::vector<PackageFile> files;
};

// The page loads this file of the package.
inline constexpr const char* kEngineEntry = "index.js";

// Reads the package's files from `dir` (its top level: plain files with
// plain names). Throws std::runtime_error, naming `dir` and what is wrong,
// when it is not a built package or is of another version than
// `programVersion`: the bits are promised equal within one version only.
EnginePackage readEnginePackage(const std::string& dir, const std::string& programVersion);

}  // namespace terragram::webassets
