// Renders a run of a pyramid's tiles on every thread and hands them to an
// archive in the archive's order. Threads take the next tile as they come
// free; the finished tiles wait in a window of a few per thread until
// their turn, so memory stays flat and the archive's bytes do not depend
// on the number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "export/archive/tile_archive.h"
#include "export/pyramid/tile_set.h"

namespace terragram::exporter {

// One tile's encoded PNG; called on several threads at once.
using TileRenderer = std::function<std::string(const PyramidTile&)>;

// Told, from the writing thread, how many tiles are in the archive.
using TileProgress = std::function<void(std::uint64_t done)>;

void buildPyramid(const TileSet& set, TileSet::Part part, const TileRenderer& render,
                  unsigned threads, TileArchive& archive, const TileProgress& progress = {});

}  // namespace terragram::exporter
