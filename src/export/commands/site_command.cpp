// terragram-export site: a folder that any static web server can serve, with
// the viewer page, its scripts and the pyramid archive(s) it reads through
// HTTP range requests, or the JavaScript package (engine/) with which the
// page draws tiles in the browser: beyond what the archives hold, or every
// tile of the plane when there is no archive.
//
// The folder holds only names of its own (site.json or config.json,
// tiles.pmtiles, dem.pmtiles, engine/, the page and its libraries). An
// existing folder is written into only when it is empty or holds nothing
// but those names as plain files and folders (a site written before):
// anything else, a symbolic link included, is the user's and the command
// refuses to touch it. Files of an earlier site that this one does not
// have are removed. Every file goes to a temporary name beside it and is
// renamed when complete, so a failure or a signal leaves no half-written
// file; the page (index.html) is written last.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "export/archive/pmtiles_reader.h"
#include "export/commands/pyramid_commands.h"
#include "export/pyramid/pyramid_layer.h"
#include "formats/json.h"
#include "image/output_file.h"
#include "terragram/version.h"
#include "webassets/assets.h"
#include "webassets/engine_package.h"

namespace terragram::exporter {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTilesName = "tiles.pmtiles";
constexpr const char* kDemName = "dem.pmtiles";
constexpr const char* kConfigName = "site.json";
constexpr const char* kPlaneConfigName = "config.json";
constexpr const char* kEngineFolder = "engine/";
constexpr const char* kPageName = "index.html";

struct SiteArchive {
  std::string path;
  ArchiveDescription description;
  std::uint64_t bytes = 0;
};

// A pyramid archive of ours, whole (not a part); else a UsageError.
SiteArchive readArchive(const std::string& path) {
  SiteArchive a{path, {}, 0};
  try {
    const PmtilesReader reader(path);
    a.bytes = reader.fileSize();
    a.description = parseMetadata(reader.metadata());
  } catch (const std::exception& e) {
    throw UsageError(std::string(e.what()).rfind(path, 0) == 0 ? e.what() : path + ": " + e.what());
  }
  if (a.description.part) {
    throw UsageError(path + " is part " + std::to_string(a.description.part->index) + "/" +
                     std::to_string(a.description.part->count) +
                     " of a sharded pyramid: merge the parts first (terragram-export merge)");
  }
  return a;
}

// The relief archive must lie on the same grid as the palette archive.
void checkReliefMatches(const SiteArchive& tiles, const SiteArchive& dem) {
  const PyramidLayer& t = tiles.description.layer;
  const PyramidLayer& d = dem.description.layer;
  const auto window = [](const PlaneWindow& w) {
    return json::number(w.xmin) + " " + json::number(w.ymin) + " " + json::number(w.width);
  };
  std::string difference;
  if (!(t.window == d.window)) {
    difference = "window " + window(d.window) + ", not " + window(t.window);
  } else if (t.spiral != d.spiral) {
    difference = std::string(spiralName(d.spiral)) + " spiral, not " + spiralName(t.spiral);
  } else if (tiles.description.zoomOffset != dem.description.zoomOffset) {
    difference = "zoom offset " + std::to_string(dem.description.zoomOffset) + ", not " +
                 std::to_string(tiles.description.zoomOffset);
  }
  if (!difference.empty()) {
    throw UsageError(dem.path + " does not match " + tiles.path + " (" + difference + ")");
  }
}

// Every path a site folder may hold, folders included ("leaflet",
// "leaflet/images").
std::set<std::string> siteNames() {
  std::set<std::string> names{kTilesName, kDemName, kConfigName, kPlaneConfigName, kEngineFolder};
  std::vector<webassets::Asset> assets = webassets::siteAssets(true);
  const std::vector<webassets::Asset> plane = webassets::planeSiteAssets();
  assets.insert(assets.end(), plane.begin(), plane.end());
  for (const webassets::Asset& a : assets) {
    const std::string path(a.path);
    names.insert(path);
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      names.insert(path.substr(0, slash) + "/");
    }
  }
  return names;
}

// A file of the JavaScript package: "engine/<plain name>".
bool enginePath(const std::string& relative) {
  return relative.starts_with(kEngineFolder) &&
         relative.size() > std::string_view(kEngineFolder).size() &&
         relative.find('/', std::string_view(kEngineFolder).size()) == std::string::npos;
}

// Refuses a folder that holds anything a site would not write.
void checkFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw UsageError(dir + ": " + std::generic_category().message(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    // A symbolic link to a folder is fine: the user chose where it points.
    std::error_code ec;
    if (!S_ISLNK(st.st_mode) || !fs::is_directory(dir, ec)) {
      throw UsageError(dir + " exists and is not a folder");
    }
  }
  const std::set<std::string> names = siteNames();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status s = it->symlink_status();
    std::string relative = it->path().lexically_relative(dir).generic_string();
    if (fs::is_directory(s)) relative += "/";
    const bool ours =
        names.count(relative) != 0 || (enginePath(relative) && fs::is_regular_file(s));
    if (!ours || !(fs::is_directory(s) || fs::is_regular_file(s))) {
      throw UsageError(dir + " holds " + relative +
                       ", which a site does not; give an empty or new folder (nothing was written)");
    }
  }
  if (ec) throw UsageError(dir + ": " + ec.message());
}

void makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return;
  const int error = errno;
  std::error_code ec;
  if (error == EEXIST && fs::is_directory(path, ec)) return;
  throw std::system_error(error, std::generic_category(), path);
}

void writeFile(const std::string& path, std::string_view bytes) {
  auto sink = openOutputFile(path);
  sink->write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  sink->commit();
}

// A plain copy of the archive's bytes (no link to the user's file).
void copyFile(const std::string& from, const std::string& to) {
  // Read as an archive already; should it have become a pipe since, it is
  // refused, not waited on.
  const int fd = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), from);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw UsageError(from + ": not a regular file");
  }
  try {
    auto sink = openOutputFile(to);
    std::string buffer(1 << 20, '\0');
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), from);
      if (n == 0) break;
      sink->write(reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<std::size_t>(n));
    }
    sink->commit();
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// What the page reads first: which archives the folder holds and their
// sizes, and the engine's entry when the page may draw tiles itself.
std::string configJson(const SiteArchive& tiles, const SiteArchive* dem, bool engine) {
  std::string text = "{\"tiles\":{\"url\":\"" + std::string(kTilesName) +
                     "\",\"bytes\":" + std::to_string(tiles.bytes) + "}";
  text += ",\"dem\":";
  text += dem ? "{\"url\":\"" + std::string(kDemName) + "\",\"bytes\":" + std::to_string(dem->bytes) + "}"
              : std::string("null");
  if (engine)
    text += ",\"engine\":" + json::quote(std::string(kEngineFolder) + webassets::kEngineEntry);
  return text + "}\n";
}

// The settings of the explorer's page on a site without archives: no
// server behind it, every tile drawn in the browser, elevation too.
std::string planeConfigJson() {
  return std::string("{\"maxSize\":4096,\"version\":") + json::quote(TERRAGRAM_VNUM) +
         ",\"elevation\":true,\"heights\":false,\"engine\":" +
         json::quote(std::string(kEngineFolder) + webassets::kEngineEntry) +
         ",\"render\":\"browser\",\"static\":true}\n";
}

// Removes what an earlier site left that this one did not write: its files
// (only site names: checkFolder saw to that) and then its emptied folders.
void removeStale(const std::string& dir, const std::set<std::string>& written) {
  std::vector<fs::path> files, folders;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(dir).generic_string();
    if (it->is_directory(ec)) {
      folders.push_back(it->path());
    } else if (written.count(relative) == 0) {
      files.push_back(it->path());
    }
  }
  for (const fs::path& f : files) fs::remove(f, ec);
  // Deepest first; a folder that still holds anything stays.
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    if (fs::is_empty(*f, ec)) fs::remove(*f, ec);
  }
}

int runSite(const Arguments& arguments) {
  const auto& p = arguments.positional;
  if (p.empty() || p.size() > 3) {
    throw UsageError(
        "site needs DIR, then ARCHIVE.pmtiles and optionally DEM.pmtiles, or --engine PACKAGE");
  }
  const std::string dir = p[0];
  if (dir.empty()) throw UsageError("site: DIR is empty");
  std::optional<SiteArchive> tiles;
  if (p.size() >= 2) {
    tiles = readArchive(p[1]);
    if (tiles->description.layer.dem) {
      throw UsageError(
          tiles->path +
          " holds elevation tiles: give the palette archive first, the elevation one after it");
    }
  }
  std::optional<SiteArchive> dem;
  if (p.size() == 3) {
    dem = readArchive(p[2]);
    if (!dem->description.layer.dem) {
      throw UsageError(dem->path + " holds palette tiles, not elevation tiles (pyramid --dem writes those)");
    }
    checkReliefMatches(*tiles, *dem);
  }
  std::optional<webassets::EnginePackage> engine;
  if (const auto package = arguments.value("--engine")) {
    try {
      engine = webassets::readEnginePackage(*package, TERRAGRAM_VERSION);
    } catch (const std::runtime_error& e) {
      throw UsageError(e.what());
    }
  }
  if (!tiles && !engine) {
    throw UsageError(
        "site needs ARCHIVE.pmtiles, or --engine PACKAGE to draw every tile in the browser "
        "(scripts/build-wasm.sh builds the package into build-wasm/package)");
  }
  checkFolder(dir);

  makeFolder(dir);
  std::set<std::string> written{kPageName};
  std::string_view page;
  for (const webassets::Asset& a :
       tiles ? webassets::siteAssets(dem.has_value()) : webassets::planeSiteAssets()) {
    if (a.path == kPageName) {
      page = a.bytes();
      continue;
    }
    const std::string path(a.path);
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      makeFolder(dir + "/" + path.substr(0, slash));
    }
    writeFile(dir + "/" + path, a.bytes());
    written.insert(path);
  }
  if (engine) {
    makeFolder(dir + "/" + kEngineFolder);
    for (const webassets::PackageFile& f : engine->files) {
      writeFile(dir + "/" + kEngineFolder + f.name, f.bytes);
      written.insert(kEngineFolder + f.name);
    }
  }
  if (tiles) {
    copyFile(tiles->path, dir + "/" + kTilesName);
    written.insert(kTilesName);
    if (dem) {
      copyFile(dem->path, dir + "/" + kDemName);
      written.insert(kDemName);
    }
    writeFile(dir + "/" + kConfigName,
              configJson(*tiles, dem ? &*dem : nullptr, engine.has_value()));
    written.insert(kConfigName);
  } else {
    writeFile(dir + "/" + kPlaneConfigName, planeConfigJson());
    written.insert(kPlaneConfigName);
  }
  removeStale(dir, written);
  writeFile(dir + "/" + kPageName, page);
  return 0;
}

}  // namespace

Subcommand siteSubcommand() {
  return {"site",
          "DIR [ARCHIVE.pmtiles [DEM.pmtiles]] [--engine PACKAGE]",
          "Writes a static web site that shows a pyramid archive, or the whole plane.",
          "DIR gets a viewer page, its scripts and a copy of ARCHIVE.pmtiles (a whole pyramid of\n"
          "palette tiles); any static web server that answers range requests serves it (nginx,\n"
          "Apache, object stores). With DEM.pmtiles (a 'pyramid --dem' archive of the same\n"
          "window and spiral) the page adds relief and a 3D view. DIR is created, or must be\n"
          "empty or an earlier site: nothing else in it is ever replaced or removed.\n\n"
          "With --engine PACKAGE (the JavaScript package: scripts/build-wasm.sh builds it into\n"
          "build-wasm/package) the page draws in the browser, with the same pixels, every tile\n"
          "the archives do not hold: deeper zooms and the plane beyond the window. Without an\n"
          "archive the site is the explorer's page over the whole plane, every palette and\n"
          "spiral, relief and 3D, all drawn in the browser: no server of ours needed.\n\n"
          "  --engine PACKAGE  copy the JavaScript package into DIR/engine/\n",
          {{"--engine", true}},
          &runSite};
}

}  // namespace terragram::exporter
