// terragram-export merge: the parts of a sharded pyramid, in any order,
// into the archive one process would have written, byte for byte.
#include <algorithm>
#include <iostream>
#include <map>
#include <memory>

#include "export/archive/pmtiles_reader.h"
#include "export/commands/pyramid_commands.h"
#include "export/pyramid/pyramid_layer.h"
#include "export/archive/tile_archive.h"
#include "terminal/progress.h"

namespace terragram::exporter {
namespace {

// One input file with its parsed metadata. The path stays beside the description because each
// refusal names the file, and because runMerge opens the archive again by path to read its tiles.
struct PartFile {
  std::string path;
  ArchiveDescription description;
};

// The index counts from 0, so the last part of a split into 4 reads "3/4".
std::string partName(const PartNumber& p) {
  return std::to_string(p.index) + "/" + std::to_string(p.count);
}

// Every part of one split of one pyramid, each once; else a UsageError
// that says what is wrong.
std::vector<PartFile> checkParts(const std::vector<std::string>& paths) {
  std::vector<PartFile> parts;
  for (const std::string& path : paths) {
    PartFile f{path, {}};
    try {
      // The reader lives only for this statement: what is kept per part is its description, not an
      // open archive.
      f.description = parseMetadata(PmtilesReader(path).metadata());
    } catch (const std::exception& e) {
      // rfind(path, 0) == 0 tests whether the message already starts with the path, so the file is
      // named once and not twice.
      throw UsageError(std::string(e.what()).rfind(path, 0) == 0 ? e.what() : path + ": " + e.what());
    }
    // The checks below dereference description.part without testing it, so a whole pyramid has to
    // be turned away here.
    if (!f.description.part) {
      throw UsageError(path + " is a whole pyramid, not a part of one (written without --shard)");
    }
    parts.push_back(std::move(f));
  }
  // front() needs at least one path, which runMerge's argument count ensures. This reference and
  // the pointers in byIndex point into parts, so the vector must not grow from here on.
  const PartFile& first = parts.front();
  // Keyed by part index, the map both exposes duplicates and yields the parts in ascending order,
  // whatever order they were given in.
  std::map<std::uint64_t, const PartFile*> byIndex;
  for (const PartFile& f : parts) {
    const std::string difference = layerDifference(f.description.layer, first.description.layer);
    if (!difference.empty()) {
      throw UsageError(f.path + " is a part of another pyramid than " + first.path + " (" +
                       difference + ")");
    }
    if (f.description.part->count != first.description.part->count) {
      throw UsageError(f.path + " is part " + partName(*f.description.part) + " but " + first.path +
                       " is part " + partName(*first.description.part) +
                       ": parts of different splits overlap");
    }
    // emplace leaves an existing entry alone, so on a duplicate it->second is still the earlier
    // file and the message can name both.
    const auto [it, inserted] = byIndex.emplace(f.description.part->index, &f);
    if (!inserted) {
      throw UsageError(f.path + " and " + it->second->path + " are both part " +
                       partName(*f.description.part));
    }
  }
  const std::uint64_t count = first.description.part->count;
  // Every index is below the count: the parts missing are the difference,
  // and listing the first ten looks at no more than ten numbers past the
  // parts given, however many parts the metadata claims.
  const std::uint64_t missingCount = count - byIndex.size();
  std::string missing;
  // With count 15 and parts 0 and 3 given, missingCount is 13: the loop lists 1, 2 and 4 to 11,
  // then the message adds "and 3 more". With nothing missing the loop does not run.
  for (std::uint64_t i = 0, listed = 0; i < count && listed < std::min<std::uint64_t>(missingCount, 10);
       ++i) {
    if (byIndex.count(i) != 0) continue;
    missing += (missing.empty() ? "" : ", ") + std::to_string(i);
    ++listed;
  }
  if (missingCount > 0) {
    throw UsageError(std::string(missingCount == 1 ? "part " : "parts ") + missing +
                     (missingCount > 10 ? " and " + std::to_string(missingCount - 10) + " more" : "") +
                     " of " + std::to_string(count) + (missingCount == 1 ? " is" : " are") +
                     " missing");
  }
  std::vector<PartFile> ordered;
  for (const auto& [index, f] : byIndex) ordered.push_back(*f);
  return ordered;
}

int runMerge(const Arguments& arguments) {
  if (arguments.positional.size() < 2) throw UsageError("merge needs OUT and at least one PART");
  const std::string& out = arguments.positional[0];
  archiveFormatFor(out);
  const std::vector<PartFile> parts =
      checkParts({arguments.positional.begin() + 1, arguments.positional.end()});
  // Any part's layer would do, since checkParts found no difference between them.
  const PyramidLayer& layer = parts.front().description.layer;
  const TileSet set(layer.window, layer.zoomMin, layer.zoomMax);
  const std::uint64_t count = parts.front().description.part->count;
  // Created only after checkParts has accepted the whole list. The nullopt marks the result as a
  // whole pyramid, not a part.
  const auto archive = createTileArchive(out, metadataJson(layer, set, std::nullopt), set);
  ProgressOptions progressOptions = progressOptionsForStderr();
  progressOptions.unit = "tiles";
  ProgressReporter progress(set.size(), progressOptions, std::cerr);
  // Parts come in ascending index, so their runs follow one another in the set's order.
  for (const PartFile& f : parts) {
    // The part's tiles must be exactly its run of the order: a part cut
    // short or of another build is refused, not merged.
    const TileSet::Part run = set.part(f.description.part->index, count);
    TileSet::Walker expected(set, run);
    PmtilesReader reader(f.path);
    if (reader.header().addressedTiles != run.size) {
      throw MalformedArchive(f.path + ": header: counts " +
                             std::to_string(reader.header().addressedTiles) + " tiles, but part " +
                             partName(*f.description.part) + " of this pyramid has " +
                             std::to_string(run.size) + "; the part is damaged");
    }
    // The walker advances once per stored tile, so the ids must agree in lockstep; a skipped,
    // repeated or foreign tile shows as the first mismatch.
    reader.forEachTile([&](std::uint64_t id, std::string_view png) {
      const auto tile = expected.next();
      if (!tile || tile->id != id) {
        throw MalformedArchive(f.path + ": holds tile " + std::to_string(id) +
                               ", which is not the next of its part; the part is damaged");
      }
      archive->add(*tile, png);
      progress.advance(1);
    });
    // The walker must be used up as well: the loop above sees only tiles that are there, not ones
    // absent from the end.
    if (expected.next()) {
      throw MalformedArchive(f.path + ": tiles are missing; the part is damaged");
    }
  }
  progress.finish();
  // Reached only when every part passed; an exception above leaves the archive uncommitted.
  archive->commit();
  return 0;
}

}  // namespace

Subcommand mergeSubcommand() {
  return {"merge",
          "OUT PART...",
          "Joins the parts of a sharded pyramid into one archive.",
          "The PARTs, in any order, are the files that 'pyramid --shard K/N' (or a job array)\n"
          "wrote; OUT (.pmtiles or .mbtiles) gets the same bytes as one process writing the\n"
          "whole pyramid. Parts of another pyramid or split, a part given twice, missing\n"
          "parts and damaged parts are refused (exit status 2).\n\n",
          {},
          &runMerge};
}

}  // namespace terragram::exporter
