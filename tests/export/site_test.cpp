// terragram-export site, run as a program: the folder it writes, the
// folders and archives it refuses, and that it never touches what is not
// its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../e2e/run_binary.h"
#include "../e2e/scratch_dir.h"
#include "export/archive/tile_archive.h"
#include "formats/json.h"
#include "terragram/version.h"

namespace terragram::exporter {
namespace {

namespace fs = std::filesystem;
using e2e::RunResult;
using e2e::ScratchDir;

// Runs the terragram-export binary with `args` and returns its exit status and captured error
// text. Slurm sets the first two variables in array tasks and Kubernetes the third in indexed
// Jobs, so a test started inside such a job would otherwise pass them on to the program.
RunResult exportRun(const std::vector<std::string>& args) {
  e2e::RunOptions o;
  for (const char* name : {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_COUNT", "JOB_COMPLETION_INDEX"}) {
    // `std::nullopt` marks a variable as having no value at all, which is not the same as an empty
    // string.
    o.env.emplace_back(name, std::nullopt);
  }
  return e2e::runProgram(TERRAGRAM_EXPORT_BINARY, args, "", o);
}

// A small pyramid; `extra` are further options (--dem, --spiral lin...).
std::string pyramid(const ScratchDir& dir, const std::string& name, const std::string& width,
                    const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"pyramid", dir.path(name), "0", "0", width, "--zooms", "0-1", "--threads", "1"};
  // The extra options go last, after the fixed ones, so a call with `{"--dem"}` ends in `--threads
  // 1 --dem`.
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult run = exportRun(args);
  // An ASSERT cannot be used here, because it returns without a value and this function returns a
  // string. After a failed run the path still comes back, and the test goes on to fail where it
  // uses the archive.
  EXPECT_EQ(run.exitStatus, 0) << name << ": " << run.err;
  return dir.path(name);
}

// Every path under `root`, folders with a trailing slash.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> paths;
  // The iterator throws if `root` does not exist, so a tree can be taken only of a folder that was
  // made. An empty folder gives an empty set.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Paths are relative to `root`, so the trees of two different folders can be compared
    // directly. The set holds names, not contents; tests that care about bytes read the files as
    // well.
    paths.insert(e.path().lexically_relative(root).generic_string() + (e.is_directory() ? "/" : ""));
  }
  return paths;
}

// Writes one site folder several times with changing archives. The order of the runs matters: the
// first tree is kept as `plain` and later runs are measured against it.
TEST(ExportSite, WritesTheViewerAndACopyOfTheArchives) {
  ScratchDir dir;
  const std::string tiles = pyramid(dir, "p.pmtiles", "100");
  const std::string dem = pyramid(dir, "d.pmtiles", "100", {"--dem"});
  const std::string site = dir.path("site");
  // Reads the file anew at each call, so a check sees what the latest run wrote. The parsed value
  // is a temporary, so pointers from `find` must be used within the same statement.
  const auto siteJson = [&] { return json::parse(dir.read("site/site.json")); };

  ASSERT_EQ(exportRun({"site", site, tiles}).exitStatus, 0);
  std::set<std::string> plain = tree(site);
  for (const char* name : {"index.html", "site.js", "site.css", "site.json", "tiles.pmtiles", "viewer-core.js",
                           "viewer-controls.js", "viewer.css", "leaflet/", "leaflet/leaflet.js",
                           "pmtiles/pmtiles.js", "pmtiles/LICENSE"}) {
    EXPECT_TRUE(plain.count(name)) << name;
  }
  // MapLibre and the elevation archive belong to a site with relief, and this run was given none.
  for (const char* name : {"dem.pmtiles", "maplibre/", "viewer.js"}) EXPECT_FALSE(plain.count(name)) << name;
  for (const std::string& p : plain) EXPECT_NE(p.rfind(".tg", 0), 0u) << "temporary file left: " << p;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary archives, as EXPECT_EQ
  // would.
  EXPECT_TRUE(dir.read("site/tiles.pmtiles") == dir.read("p.pmtiles"));
  // The comparison of bytes above would also pass through a link, so the copy has to be checked
  // for being a real file.
  EXPECT_FALSE(fs::is_symlink(site + "/tiles.pmtiles"));
  EXPECT_EQ(siteJson().find("tiles")->find("bytes")->text, std::to_string(fs::file_size(tiles)));
  // The `dem` key must be present with a null value; a missing key would not do, since the result
  // of `find` is dereferenced.
  EXPECT_EQ(siteJson().find("dem")->type, json::Value::Type::Null);

  // Again over it, with relief: the elevation archive and MapLibre join.
  ASSERT_EQ(exportRun({"site", site, tiles, dem}).exitStatus, 0);
  std::set<std::string> relief = tree(site);
  EXPECT_TRUE(relief.count("dem.pmtiles") && relief.count("maplibre/maplibre-gl.js"));
  EXPECT_TRUE(dir.read("site/dem.pmtiles") == dir.read("d.pmtiles"));
  EXPECT_EQ(siteJson().find("dem")->find("url")->text, "dem.pmtiles");

  // And without relief again: what only the relief needed goes.
  ASSERT_EQ(exportRun({"site", site, tiles}).exitStatus, 0);
  // Equality of the whole sets checks both directions: `dem.pmtiles` and `maplibre/` are gone, and
  // nothing the plain site needs went with them.
  EXPECT_EQ(tree(site), plain);

  // An empty folder is fine; the archive's own copy in the site is fine.
  fs::create_directory(dir.path("empty"));
  EXPECT_EQ(exportRun({"site", dir.path("empty"), tiles}).exitStatus, 0);
  EXPECT_EQ(tree(dir.path("empty")), plain);
  // Source and target are the same file here. Opening the target for writing before reading the
  // source would empty the archive, hence the comparison with the original `p.pmtiles` afterwards.
  const RunResult fromItsCopy = exportRun({"site", site, site + "/tiles.pmtiles"});
  EXPECT_EQ(fromItsCopy.exitStatus, 0) << fromItsCopy.err;
  EXPECT_TRUE(dir.read("site/tiles.pmtiles") == dir.read("p.pmtiles"));
}

// A write that fails half-way (a file size limit smaller than the archive,
// larger than any script) leaves complete files only, no temporary, no page.
TEST(ExportSite, AFailedWriteLeavesNoHalfWrittenFile) {
  ScratchDir dir;
  const std::vector<std::string> args{"pyramid", dir.path("big.pmtiles"), "0", "0", "768", "--zooms", "8-9"};
  ASSERT_EQ(exportRun(args).exitStatus, 0);
  // 1200 KiB is above the limit in either unit (450 or 900 KiB), so writing the archive is certain
  // to hit it.
  ASSERT_GT(fs::file_size(dir.path("big.pmtiles")), 1200u * 1024);
  ASSERT_EQ(exportRun({"site", dir.path("whole"), dir.path("big.pmtiles")}).exitStatus, 0);
  for (const auto& e : fs::recursive_directory_iterator(dir.path("whole"))) {
    if (e.is_regular_file() && e.path().filename() != "tiles.pmtiles") {
      // The other files must stay under the smaller reading of the limit, 450 KiB or 460,800
      // bytes; otherwise the run below could stop at a script instead of at the archive.
      ASSERT_LT(e.file_size(), 450u * 1024) << e.path();
    }
  }
  // 900 blocks: 450 KiB or 900 KiB, whichever unit the shell counts in.
  const std::string script = "trap '' XFSZ; ulimit -f 900; exec '" + std::string(TERRAGRAM_EXPORT_BINARY) +
                             "' site '" + dir.path("cut") + "' '" + dir.path("big.pmtiles") + "'";
  // With XFSZ ignored, a write past the limit fails with an error instead of killing the process,
  // and an ignored signal stays ignored across `exec`. Since `exec` replaces the shell, the exit
  // status is the program's own.
  const RunResult run = e2e::runProgram("/bin/sh", {"-c", script});
  // Status 1 stands for a run that failed while working; the refused arguments in the tests below
  // give 2.
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  EXPECT_NE(run.err.find("tiles.pmtiles"), std::string::npos) << run.err;
  const std::set<std::string> written = tree(dir.path("cut"));
  EXPECT_FALSE(written.count("tiles.pmtiles") || written.count("index.html") || written.count("site.json"));
  for (const std::string& p : written) {
    // Takes the last part of the path, so temporary files inside subfolders are found too. `rfind`
    // with position 0 returns 0 only when the name starts with `.tg`.
    EXPECT_NE(fs::path(p).filename().string().rfind(".tg", 0), 0u) << "temporary file left: " << p;
    // Entries ending in a slash are folders and have no bytes to compare.
    if (p.back() != '/') {
      EXPECT_TRUE(dir.read("cut/" + p) == dir.read("whole/" + p)) << p;
    }
  }
  // The folder is a site cut short: the next run accepts it and completes it.
  ASSERT_EQ(exportRun({"site", dir.path("cut"), dir.path("big.pmtiles")}).exitStatus, 0);
  EXPECT_EQ(tree(dir.path("cut")), tree(dir.path("whole")));
}

// Runs a table of bad inputs against one scratch folder and compares the complete error text. Each
// fixture is wrong in one respect, so the message shows which check refused it.
TEST(ExportSite, RefusesWhatIsNotAWholePyramidOrNotItsFolder) {
  ScratchDir dir;
  const std::string tiles = pyramid(dir, "p.pmtiles", "100");
  const std::string dem = pyramid(dir, "d.pmtiles", "100", {"--dem"});
  // This archive differs from `dem` in its spiral alone, and the next one in its width alone, so
  // each reaches its own mismatch message.
  const std::string demLin = pyramid(dir, "dlin.pmtiles", "100", {"--dem", "--spiral", "lin"});
  const std::string demWide = pyramid(dir, "dwide.pmtiles", "200", {"--dem"});
  const std::string part = pyramid(dir, "part.pmtiles", "100", {"--shard", "1/2"});
  const std::string mbtiles = pyramid(dir, "m.mbtiles", "100");
  // A PMTiles archive of someone else's: no "terragram" in its metadata.
  const std::string foreign = dir.path("foreign.pmtiles");
  // Committed without adding a tile. It is still read as a PMTiles archive, so the refusal has to
  // come from the metadata.
  createTileArchive(foreign, "{\"name\":\"roads\"}", TileSet(PlaneWindow{0, 0, 100}, 0, 0))->commit();
  dir.write("notes.txt", "not an archive\n");
  dir.write("file", "a file\n");
  // A folder of the user's, and one whose site name is a link to a user's file.
  fs::create_directory(dir.path("mine"));
  // `index.html` is a name that a site has too, so the refusal names `notes.txt` instead.
  dir.write("mine/index.html", "my page\n");
  dir.write("mine/notes.txt", "mine\n");
  fs::create_directory(dir.path("linked"));
  fs::create_symlink(dir.path("notes.txt"), dir.path("linked/tiles.pmtiles"));
  const std::string out = dir.path("out");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{out},
       "site needs ARCHIVE.pmtiles, or --engine PACKAGE to draw every tile in the browser "
       "(scripts/build-wasm.sh builds the package into build-wasm/package)"},
      {{out, tiles, dem, dem},
       "site needs DIR, then ARCHIVE.pmtiles and optionally DEM.pmtiles, or --engine PACKAGE"},
      {{out, dir.path("none.pmtiles")}, dir.path("none.pmtiles") + ": No such file or directory"},
      {{out, dir.path("notes.txt")}, dir.path("notes.txt") + ": not a PMTiles version 3 archive"},
      {{out, mbtiles}, mbtiles + ": not a PMTiles version 3 archive"},
      {{out, foreign}, foreign + ": not a terragram pyramid (no \"terragram\" in its metadata)"},
      {{out, part},
       part + " is part 1/2 of a sharded pyramid: merge the parts first (terragram-export merge)"},
      {{out, dem},
       dem + " holds elevation tiles: give the palette archive first, the elevation one after it"},
      {{out, tiles, tiles},
       tiles + " holds palette tiles, not elevation tiles (pyramid --dem writes those)"},
      {{out, tiles, demLin}, demLin + " does not match " + tiles + " (lin spiral, not log)"},
      {{out, tiles, demWide},
       demWide + " does not match " + tiles + " (window 0 0 200, not 0 0 100)"},
      {{dir.path("file"), tiles}, dir.path("file") + " exists and is not a folder"},
      {{dir.path("mine"), tiles},
       dir.path("mine") + " holds notes.txt, which a site does not; give an empty or new folder "
                          "(nothing was written)"},
      {{dir.path("linked"), tiles},
       dir.path("linked") + " holds tiles.pmtiles, which a site does not; give an empty or new "
                            "folder (nothing was written)"},
  };
  // Taken after the fixtures are made and before the first run. It covers the whole scratch
  // folder, so a newly created `out` would show up as a difference.
  const std::set<std::string> before = tree(dir.path(""));
  for (const Case& c : cases) {
    std::vector<std::string> args{"site"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = exportRun(args);
    EXPECT_EQ(run.exitStatus, 2) << c.message;
    EXPECT_EQ(run.err, "terragram-export: " + c.message + "\nTry 'terragram-export site --help'.\n");
  }
  // Nothing written, nothing replaced.
  EXPECT_EQ(tree(dir.path("")), before);
  // The tree compares names only, so the contents are checked here. A page written into `mine`
  // would change this file, and an archive written through the link would change `notes.txt`.
  EXPECT_EQ(dir.read("mine/index.html"), "my page\n");
  EXPECT_EQ(dir.read("notes.txt"), "not an archive\n");
}

// A stand-in for the JavaScript package (scripts/build-wasm.sh builds the
// real one): its files by name, package.json of `version`.
std::string fakePackage(const ScratchDir& dir, const std::string& name, const std::string& version,
                        const std::string& without = "") {
  fs::create_directory(dir.path(name));
  for (const char* file : {"index.js", "engine.js", "engine.wasm", "engine-loader.js", "worker.js",
                           "pool.js", "arguments.js", "README.md"}) {
    // Leaving out the file named by `without` gives an incomplete package whose version is still
    // right.
    if (file != without) dir.write(name + "/" + file, std::string("// ") + file + "\n");
  }
  dir.write(name + "/package.json",
            "{\"name\": \"terragram\", \"version\": \"" + version + "\"}\n");
  // A folder that a package may contain but a site must not; the engine test checks that it is not
  // copied.
  fs::create_directory(dir.path(name + "/node_modules"));
  return dir.path(name);
}

// Takes one folder from an engine-only site to an archive with the engine, then to the archive
// alone, and checks at each step that the previous kind's own files are gone. Refused packages
// follow, each aimed at a folder that does not exist yet.
TEST(ExportSite, WithTheEngineDrawsBeyondTheArchivesOrWithoutThem) {
  ScratchDir dir;
  const std::string tiles = pyramid(dir, "p.pmtiles", "100");
  const std::string package = fakePackage(dir, "pkg", TERRAGRAM_VERSION);
  const std::string site = dir.path("site");

  // No archive: the explorer's page over the whole plane, drawn by the engine.
  RunResult run = exportRun({"site", site, "--engine", package});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::set<std::string> plane = tree(site);
  for (const char* name :
       {"index.html", "viewer.js", "viewer-core.js", "engine-tiles.js", "config.json",
        "maplibre/maplibre-gl.js", "leaflet/leaflet.js", "engine/index.js", "engine/engine.wasm",
        "engine/package.json", "engine/README.md"}) {
    EXPECT_TRUE(plane.count(name)) << name;
  }
  // `site.json` and `site.js` go with an archive's page, while `config.json` and `viewer.js` go
  // with the plane page. The two lists swap roles once an archive is added below.
  for (const char* name : {"site.json", "site.js", "tiles.pmtiles", "engine/node_modules/"}) {
    EXPECT_FALSE(plane.count(name)) << name;
  }
  EXPECT_EQ(dir.read("site/engine/engine.wasm"), dir.read("pkg/engine.wasm"));
  // Kept in a variable because the pointers returned by `find` point into it across several
  // statements.
  const json::Value config = json::parse(dir.read("site/config.json"));
  EXPECT_EQ(config.find("engine")->text, "engine/index.js");
  EXPECT_EQ(config.find("render")->text, "browser");
  EXPECT_TRUE(config.find("static")->boolean);

  // With an archive over it: the site page, the archive, the engine beside
  // them; the plane page's own files go.
  run = exportRun({"site", site, tiles, "--engine", package});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::set<std::string> both = tree(site);
  for (const char* name :
       {"site.js", "site.json", "tiles.pmtiles", "engine-tiles.js", "engine/index.js"}) {
    EXPECT_TRUE(both.count(name)) << name;
  }
  for (const char* name : {"config.json", "viewer.js", "maplibre/"})
    EXPECT_FALSE(both.count(name)) << name;
  EXPECT_EQ(json::parse(dir.read("site/site.json")).find("engine")->text, "engine/index.js");

  // Without the engine again: exactly the archive's site.
  ASSERT_EQ(exportRun({"site", site, tiles}).exitStatus, 0);
  // A fresh folder serves as the reference, so any engine file left behind in the reused one makes
  // the trees differ.
  ASSERT_EQ(exportRun({"site", dir.path("plain"), tiles}).exitStatus, 0);
  EXPECT_EQ(tree(site), tree(dir.path("plain")));

  // What is not this version's package is refused, with nothing written.
  const std::string old = fakePackage(dir, "old", "0.0.1");
  const std::string broken = fakePackage(dir, "broken", TERRAGRAM_VERSION, "engine.wasm");
  const std::string advice = " (scripts/build-wasm.sh builds the package into build-wasm/package)";
  struct Case {
    std::string package, message;
  };
  const Case cases[] = {
      {dir.path("none"), dir.path("none") + " is not a folder" + advice},
      {old, old + " holds the JavaScript package of terragram 0.0.1, not " + TERRAGRAM_VERSION +
                ": build this version's" + advice},
      {broken, broken + " is not terragram's JavaScript package: it has no engine.wasm" + advice},
  };
  for (const Case& c : cases) {
    run = exportRun({"site", dir.path("refused"), "--engine", c.package});
    EXPECT_EQ(run.exitStatus, 2) << c.message;
    EXPECT_EQ(run.err,
              "terragram-export: " + c.message + "\nTry 'terragram-export site --help'.\n");
    // Checked after each case, which also lets the cases share one folder name.
    EXPECT_FALSE(fs::exists(dir.path("refused")));
  }
}

}  // namespace
}  // namespace terragram::exporter
