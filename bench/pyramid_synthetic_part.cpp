// Writes a part (1 of 1) of a pyramid with stand-in tiles instead of
// rendered ones, so that merge's memory on a pyramid of millions of tiles
// can be measured in seconds: bench/pyramid_runs.sh runs it.
//   pyramid_synthetic_part OUT.pmtiles XMIN YMIN WIDTH A B
// One tile in four repeats the one before it (the flat sea and snow of a
// real pyramid), the others differ, of scattered lengths near 1 KB.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "export/pyramid/pyramid_layer.h"
#include "export/archive/tile_archive.h"
#include "platform/version.h"

int main(int argc, char** argv) {
  using namespace terragram::exporter;
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s OUT.pmtiles XMIN YMIN WIDTH A B\n", argv[0]);
    return 2;
  }
  PyramidLayer layer;
  layer.window = {std::strtof(argv[2], nullptr), std::strtof(argv[3], nullptr),
                  std::strtof(argv[4], nullptr)};
  layer.zoomMin = std::atoi(argv[5]);
  layer.zoomMax = std::atoi(argv[6]);
  layer.version = terragram::vnum;
  const TileSet set(layer.window, layer.zoomMin, layer.zoomMax);
  const auto archive =
      createTileArchive(argv[1], metadataJson(layer, set, PartNumber{0, 1}), set);
  std::string previous;
  set.forEach({0, set.size()}, [&](const PyramidTile& t) {
    if (t.id % 4 != 0 || previous.empty()) {
      previous = "tile " + std::to_string(t.id) + std::string(512 + (t.id * 2654435761u) % 1024, '#');
    }
    archive->add(t, previous);
  });
  archive->commit();
  std::printf("%llu tiles, %llu contents\n", static_cast<unsigned long long>(archive->tiles()),
              static_cast<unsigned long long>(archive->contents()));
  return 0;
}
