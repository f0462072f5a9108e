// terragram-export pyramid: every explorer tile of a window at a range of
// zooms, in one PMTiles or MBTiles archive, or one part of it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "export/archive/pmtiles_reader.h"
#include "export/pyramid/pyramid_build.h"
#include "export/commands/pyramid_commands.h"
#include "export/pyramid/pyramid_layer.h"
#include "export/pyramid/pyramid_tiles.h"
#include "export/pyramid/shard_choice.h"
#include "export/archive/tile_archive.h"
#include "platform/version.h"
#include "terminal/progress.h"

namespace terragram::exporter {
namespace {

// Accepts a single zoom or a range: "5" sets both a and b to 5, "3-7" sets 3 and 7. Only the first
// dash splits the text, and equal ends such as "4-4" are allowed.
void parseZooms(const std::string& text, int& a, int& b) {
  const std::size_t dash = text.find('-');
  const std::string what = "--zooms";
  if (dash == std::string::npos) {
    a = b = static_cast<int>(parseWholeNumber(text, 0, kMaxTileZoom, what));
    return;
  }
  a = static_cast<int>(parseWholeNumber(text.substr(0, dash), 0, kMaxTileZoom, what + "' first zoom"));
  b = static_cast<int>(parseWholeNumber(text.substr(dash + 1), 0, kMaxTileZoom, what + "' last zoom"));
  if (a > b) throw UsageError("--zooms " + text + " is out of order: the first zoom comes first");
}

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined, such as a new file name, gives false.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A part must not silently replace a part of another pyramid: a
// mistyped folder in a cluster job would destroy finished work.
void checkExistingPart(const std::string& path, const PyramidLayer& layer, const PartNumber& part) {
  // With nothing at the path there is nothing to protect, and the job goes ahead.
  if (::access(path.c_str(), F_OK) != 0) return;
  ArchiveDescription found;
  try {
    PmtilesReader reader(path);
    found = parseMetadata(reader.metadata());
  } catch (const std::exception&) {
    return;  // not one of ours: replaced like any other file
  }
  // Running the same part again finds an equal layer and an equal count, so it passes both tests
  // and may replace its earlier output.
  const std::string difference = layerDifference(found.layer, layer);
  if (!difference.empty()) {
    throw UsageError(path + " is an existing part of another pyramid (" + difference +
                     "); remove it or choose another name");
  }
  // The same pyramid split another way has other runs: part 1 of 4 does not hold the tiles of part
  // 1 of 8. A whole archive has no part number, hence the test of found.part first.
  if (found.part && found.part->count != part.count) {
    throw UsageError(path + " is an existing part " + std::to_string(found.part->index) + "/" +
                     std::to_string(found.part->count) + " of a split into " +
                     std::to_string(found.part->count) + " parts, not " + std::to_string(part.count) +
                     "; remove it or choose another name");
  }
}

// All arguments are checked, and an existing part is examined, before createTileArchive is called,
// so a UsageError from these checks comes before any output is begun.
int runPyramid(const Arguments& arguments) {
  if (arguments.positional.size() != 4) {
    throw UsageError("pyramid needs OUT XMIN YMIN WIDTH, got " +
                     std::to_string(arguments.positional.size()) + " arguments");
  }
  const std::string& out = arguments.positional[0];
  PyramidLayer layer;
  layer.window = {parseFiniteFloat(arguments.positional[1], "XMIN"),
                  parseFiniteFloat(arguments.positional[2], "YMIN"),
                  parseFiniteFloat(arguments.positional[3], "WIDTH")};
  const auto zooms = arguments.value("--zooms");
  if (!zooms) throw UsageError("pyramid needs --zooms A-B");
  parseZooms(*zooms, layer.zoomMin, layer.zoomMax);
  layer.dem = arguments.has("--dem");
  // Without the option the layer keeps its own default palette. The conflict with --dem is tested
  // before the number is parsed, so it is reported even when the number is bad too.
  if (const auto p = arguments.value("--palette")) {
    if (layer.dem) {
      throw UsageError("--palette and --dem exclude each other: elevation tiles have no palette");
    }
    layer.palette = static_cast<int>(parseWholeNumber(*p, 0, 15, "--palette"));
  }
  if (const auto s = arguments.value("--spiral")) {
    const auto kind = spiralFromName(*s);
    if (!kind) throw UsageError("--spiral must be log or lin, not '" + *s + "'");
    layer.spiral = *kind;
  }
  layer.version = vnum;
  const ArchiveFormat format = archiveFormatFor(out);
  if (isDirectory(out)) throw UsageError(out + " is a directory");
  // The lambda hands chooseShard the environment as a function, so the lookup of job variables
  // goes through this one argument. An empty result means the whole pyramid is written.
  const std::optional<PartNumber> part =
      chooseShard(arguments.value("--shard"), arguments.value("--shards"),
                  [](const char* name) { return std::getenv(name); });
  const TileSet set(layer.window, layer.zoomMin, layer.zoomMax);
  // Parts must be PMTiles because both merge and checkExistingPart read them with PmtilesReader.
  // The existing file has to be examined here, while it still holds the earlier part.
  if (part) {
    if (format != ArchiveFormat::PMTiles) {
      throw UsageError("a part is written as .pmtiles; merge then writes .pmtiles or .mbtiles");
    }
    checkExistingPart(out, layer, *part);
  }
  const unsigned threads = threadCount(arguments);
  // A whole pyramid is treated as a single run that starts at 0 and covers the set, so the code
  // below needs no separate case for it.
  const TileSet::Part run = part ? set.part(part->index, part->count) : TileSet::Part{0, set.size()};

  // The set is the full pyramid even for a part; only the run narrows the work. The part number
  // goes into the metadata, where merge's checkParts looks for it.
  const auto archive = createTileArchive(out, metadataJson(layer, set, part), set);
  ProgressOptions progressOptions = progressOptionsForStderr();
  progressOptions.unit = "tiles";
  // The total is the run's size, not the set's, so that a part's progress also ends at its full
  // count.
  ProgressReporter progress(run.size, progressOptions, std::cerr);
  // buildPyramid reports a running total while advance takes an increment, so the last total is
  // remembered: reports of 40 and then 100 advance by 40 and 60.
  std::uint64_t reported = 0;
  buildPyramid(
      set, run,
      [&](const PyramidTile& tile) { return pyramidTilePng(tile, layer); },
      threads, *archive, [&](std::uint64_t done) {
        progress.advance(done - reported);
        reported = done;
      });
  progress.finish();
  // Comes last, after buildPyramid has returned; an exception while tiles are drawn or added skips
  // it.
  archive->commit();
  return 0;
}

}  // namespace

// In the option table, true marks an option that takes a value, read with value() in runPyramid;
// --dem is a bare flag, read with has(). An option added here also needs its reading there and its
// line in the help text.
Subcommand pyramidSubcommand() {
  return {"pyramid",
          "OUT XMIN YMIN WIDTH --zooms A-B [OPTION]...",
          "Writes the explorer's tiles of a window at zooms A to B as one archive.",
          "OUT's extension picks the format: .pmtiles (PMTiles 3) or .mbtiles (MBTiles 1.3).\n"
          "Every tile that meets the window XMIN YMIN WIDTH (the map command's terms) at\n"
          "explorer zooms A to B (0 to 24) is written, exactly as terragram-explore serves it.\n"
          "\n"
          "  --zooms A-B     the zooms, 0 <= A <= B <= 24 (required)\n"
          "  --palette P     palette 0 to 15 (default 1)\n"
          "  --dem           elevation tiles instead: the shaped heights as Terrarium RGB,\n"
          "                  as terragram-explore serves them under /dem\n"
          "  --spiral S      log or lin (default log)\n"
          "  --shard K/N     write part K (from 0) of N; terragram-export merge joins them\n"
          "  --shards N      N parts, the part's number from JOB_COMPLETION_INDEX\n"
          "                  (Kubernetes) or SLURM_ARRAY_TASK_ID (Slurm)\n"
          "Without --shard, a Slurm job array's task writes its part of\n"
          "SLURM_ARRAY_TASK_COUNT.\n",
          {{"--zooms", true}, {"--palette", true}, {"--dem", false}, {"--spiral", true},
           {"--shard", true}, {"--shards", true}},
          &runPyramid};
}

}  // namespace terragram::exporter
