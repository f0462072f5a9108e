// The PMTiles (version 3) container: a 127-byte header, a root directory
// within the first 16 KiB, JSON metadata, leaf directories, tile data.
// Directories list entries (tile number, offset, length, run length) in
// tile number order; a run length of 0 points to a leaf directory instead
// of a tile. Directories and metadata are gzip-compressed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace terragram::exporter::pmtiles {

inline constexpr std::size_t kHeaderSize = 127;
inline constexpr std::size_t kRootLimit = 16384;  // header + root directory

// What a reader takes from an archive, far above what any pyramid needs
// (its metadata is about 1 KiB; a directory holds a few bytes per entry,
// and 16 MiB is a leaf of millions of entries): a hostile archive meets
// these limits instead of exhausting memory.
inline constexpr std::size_t kMetadataLimit = std::size_t{1} << 20;   // inflated metadata
inline constexpr std::size_t kDirectoryLimit = std::size_t{1} << 24;  // one inflated directory
inline constexpr std::size_t kTileLimit = std::size_t{1} << 24;       // one tile

struct Entry {
  std::uint64_t tileId = 0;
  std::uint64_t offset = 0;  // in the tile data (or the leaf directories, run length 0)
  std::uint32_t length = 0;
  std::uint32_t runLength = 0;
  bool operator==(const Entry&) const = default;
};

struct Header {
  std::uint64_t rootOffset = 0, rootLength = 0;
  std::uint64_t metadataOffset = 0, metadataLength = 0;
  std::uint64_t leafOffset = 0, leafLength = 0;
  std::uint64_t dataOffset = 0, dataLength = 0;
  std::uint64_t addressedTiles = 0, tileEntries = 0, tileContents = 0;
  bool clustered = true;
  std::uint8_t internalCompression = 2;  // gzip
  std::uint8_t tileCompression = 1;      // none: PNG is compressed already
  std::uint8_t tileType = 2;             // PNG
  std::uint8_t minZoom = 0, maxZoom = 0;
  std::int32_t minLon = 0, minLat = 0, maxLon = 0, maxLat = 0;  // degrees * 10^7
  std::uint8_t centerZoom = 0;
  std::int32_t centerLon = 0, centerLat = 0;
};

std::string encodeHeader(const Header& header);
// Throws std::runtime_error when the bytes are not a version 3 header.
Header decodeHeader(std::string_view bytes);

// A directory's bytes before compression, and back.
// decodeDirectory throws std::runtime_error on malformed bytes and when
// the directory claims more than `maxEntries` entries (before it holds
// any): every entry takes at least 4 bytes, so a count the bytes cannot
// hold is refused too.
std::string encodeDirectory(const std::vector<Entry>& entries);
std::vector<Entry> decodeDirectory(std::string_view bytes,
                                   std::uint64_t maxEntries = UINT64_MAX);

// gzip with fixed header fields, so that equal input gives equal bytes.
std::string gzip(std::string_view data);
// Throws std::runtime_error on corrupt data and as soon as the output
// would exceed `limit` bytes.
std::string gunzip(std::string_view data, std::size_t limit = kDirectoryLimit);

// The root directory and the leaf directories that hold `entries`: the
// root alone when it fits the first 16 KiB, else leaves of as few entries
// as let the root fit (the same entries give the same bytes).
struct Directories {
  std::string root;    // compressed
  std::string leaves;  // compressed leaf directories, one after another
};
Directories buildDirectories(const std::vector<Entry>& entries);

}  // namespace terragram::exporter::pmtiles
