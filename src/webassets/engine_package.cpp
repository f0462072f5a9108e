/*
 * Loads a folder of built JavaScript package files into memory and refuses it unless it is
 * complete and matches the program. The files are read first, then checked against the required
 * names, sorted, and finally the version in package.json is compared. Each step relies on the one
 * before, and a failure leaves by exception, so a caller never gets a partial package.
 */
#include "webassets/engine_package.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "formats/json.h"

namespace terragram::webassets {
namespace {

namespace fs = std::filesystem;

// The files a built package cannot work without.
constexpr const char* kRequired[] = {"index.js",  "engine.js", "engine.wasm",  "engine-loader.js",
                                     "worker.js", "pool.js",   "arguments.js", "package.json"};

// Far above the engine's few hundred kilobytes: a folder of something else
// is refused before it is read into memory.
constexpr std::uintmax_t kLargestFile = 64u << 20;

// Accepts ASCII letters, digits, dot, hyphen and underscore. A leading dot is refused, which
// leaves out hidden files.
bool plainName(const std::string& name) {
  return !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators read the buffer directly, so reaching the end leaves the stream good; a file
  // that did not open has failbit set without eofbit and throws here.
  if (!in.good() && !in.eof()) throw std::runtime_error(path.string() + ": cannot be read");
  return bytes;
}

}  // namespace

EnginePackage readEnginePackage(const std::string& dir, const std::string& programVersion) {
  const std::string advice = " (scripts/build-wasm.sh builds the package into build-wasm/package)";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw std::runtime_error(dir + " is not a folder" + advice);
  EnginePackage package;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code typeError;
    // Subfolders and oddly named files are skipped without an error.
    if (!plainName(name) || !entry.is_regular_file(typeError)) continue;
    if (entry.file_size(typeError) > kLargestFile) {
      throw std::runtime_error(dir + ": " + name + " is too large for the JavaScript package");
    }
    package.files.push_back({name, readWhole(entry.path())});
  }
  // A folder that cannot be opened gives an empty loop and sets ec. Checked before the required
  // names, or the message would blame a missing index.js.
  if (ec) throw std::runtime_error(dir + ": " + ec.message());
  for (const char* name : kRequired) {
    if (std::none_of(package.files.begin(), package.files.end(),
                     [&](const PackageFile& f) { return f.name == name; })) {
      throw std::runtime_error(dir + " is not terragram's JavaScript package: it has no " + name +
                               advice);
    }
  }
  // Directory order is unspecified, so sorting makes the result repeatable. It must precede the
  // search below, whose iterator would otherwise end up on another file.
  std::sort(package.files.begin(), package.files.end(),
            [](const PackageFile& a, const PackageFile& b) { return a.name < b.name; });
  // Always found, since package.json is among the required names.
  const auto manifest = std::find_if(package.files.begin(), package.files.end(),
                                     [](const PackageFile& f) { return f.name == "package.json"; });
  try {
    const json::Value document = json::parse(manifest->bytes);
    const json::Value* version = document.find("version");
    if (version == nullptr || version->type != json::Value::Type::String) {
      throw std::runtime_error("no version");
    }
    package.version = version->text;
  } catch (const std::runtime_error& e) {
    // Adds the file's path to the message, including for the "no version" thrown just above.
    throw std::runtime_error(dir + "/package.json: " + e.what());
  }
  // The strings must match exactly: "1.2" and "1.2.0" count as different versions.
  if (package.version != programVersion) {
    throw std::runtime_error(dir + " holds the JavaScript package of terragram " + package.version +
                             ", not " + programVersion + ": build this version's" + advice);
  }
  return package;
}

}  // namespace terragram::webassets
