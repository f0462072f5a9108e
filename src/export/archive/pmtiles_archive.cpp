/*
 * Gathers tile bytes in a scratch spool and their directory entries in memory, then writes the
 * archive in commit, once the lengths that the header needs are known. Tiles must be added in
 * ascending number order, because the directory stores differences and a run can grow only at the
 * last entry. Equal images share one place in the spool, and entries refer to it by offset.
 */
#include "export/archive/archive_writers.h"
#include "export/archive/pmtiles.h"
#include "export/archive/tile_spool.h"
#include "export/pyramid/pyramid_layer.h"
#include "image/output_file.h"
#include "image/temporary_files.h"

namespace terragram::exporter {
namespace {

class PmtilesArchive final : public TileArchive {
 public:
  PmtilesArchive(const std::string& path, std::string metadata, const TileSet& set)
      : path_(path), metadata_(std::move(metadata)), view_(mapViewOf(set)),
        spool_(directoryOf(path), path) {
    // Fail on an unwritable name now, not after hours of rendering.
    openOutputFile(path_);
  }

  void add(const PyramidTile& tile, std::string_view png) override {
    const TileSpool::Place place = spool_.store(png);
    ++tiles_;
    if (place.added) ++contents_;
    if (!entries_.empty()) {
      pmtiles::Entry& last = entries_.back();
      // If tiles 5, 6 and 8 share an image and 7 differs, 6 extends the entry of 5, while 7 and 8
      // get their own, that of 8 pointing back to the first image. The length check stops a run
      // from wrapping to 0, which would mark a leaf directory.
      if (last.offset == place.offset && last.tileId + last.runLength == tile.id &&
          last.runLength < UINT32_MAX) {
        ++last.runLength;
        return;
      }
    }
    entries_.push_back({tile.id, place.offset, place.length, 1});
  }

  void commit() override {
    const std::string metadata = pmtiles::gzip(metadata_);
    // Compression comes first because each offset below is the sum of the sizes before it. A root
    // of 200 bytes and metadata of 400 put the metadata at 327 and the leaves at 727; without
    // leaves the tile data starts at 727 too.
    const pmtiles::Directories dirs = pmtiles::buildDirectories(entries_);
    pmtiles::Header h;
    h.rootOffset = pmtiles::kHeaderSize;
    h.rootLength = dirs.root.size();
    h.metadataOffset = h.rootOffset + h.rootLength;
    h.metadataLength = metadata.size();
    h.leafOffset = h.metadataOffset + h.metadataLength;
    h.leafLength = dirs.leaves.size();
    h.dataOffset = h.leafOffset + h.leafLength;
    h.dataLength = spool_.size();
    h.addressedTiles = tiles_;
    h.tileEntries = entries_.size();
    h.tileContents = contents_;
    h.minZoom = static_cast<std::uint8_t>(view_.minZoom);
    h.maxZoom = static_cast<std::uint8_t>(view_.maxZoom);
    h.minLon = view_.minLon;
    h.minLat = view_.minLat;
    h.maxLon = view_.maxLon;
    h.maxLat = view_.maxLat;
    h.centerZoom = static_cast<std::uint8_t>(view_.centerZoom);
    h.centerLon = view_.centerLon;
    h.centerLat = view_.centerLat;
    const auto sink = openOutputFile(path_);
    // The parts must be written in the order of the offsets above, with the header just before the
    // root.
    for (const std::string* part : {&dirs.root, &metadata, &dirs.leaves}) {
      if (part == &dirs.root) {
        const std::string header = pmtiles::encodeHeader(h);
        sink->write(reinterpret_cast<const unsigned char*>(header.data()), header.size());
      }
      sink->write(reinterpret_cast<const unsigned char*>(part->data()), part->size());
    }
    spool_.copyTo(*sink);
    // An exception in any step above leaves the sink uncommitted.
    sink->commit();
  }

 private:
  std::string path_;
  std::string metadata_;
  MapView view_;
  TileSpool spool_;
  std::vector<pmtiles::Entry> entries_;
};

}  // namespace

std::unique_ptr<TileArchive> createPmtilesArchive(const std::string& path,
                                                  const std::string& metadata,
                                                  const TileSet& set) {
  return std::make_unique<PmtilesArchive>(path, metadata, set);
}

}  // namespace terragram::exporter
