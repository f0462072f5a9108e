// Hostile PMTiles archives, made here byte by byte, handed to merge and
// site: gzip bombs in the metadata and the directories, leaf directories
// that all point at one leaf, metadata claiming absurd counts, a named pipe
// and truncated files. Each is refused at once, with exit status 2 and a
// message naming the file and the part of it at fault, within a bound on
// time (a hang guard only) and on memory (RLIMIT_AS, or the sanitizer's
// RSS limit in the sanitizer build).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../e2e/run_binary.h"
#include "../e2e/scratch_dir.h"
#include "export/archive/pmtiles.h"
#include "export/pyramid/pyramid_layer.h"
#include "export/pyramid/tile_set.h"

namespace terragram::exporter {
namespace {

using e2e::RunResult;
using e2e::ScratchDir;

// The sections of an archive, written one after the other behind the header.
struct Archive {
  std::string root, metadata, leaves, data;  // root and metadata compressed
  std::uint64_t addressed = 0, entries = 0, contents = 0;

  std::string bytes() const {
    pmtiles::Header h;
    h.rootOffset = pmtiles::kHeaderSize;
    h.rootLength = root.size();
    h.metadataOffset = h.rootOffset + h.rootLength;
    h.metadataLength = metadata.size();
    h.leafOffset = h.metadataOffset + h.metadataLength;
    h.leafLength = leaves.size();
    h.dataOffset = h.leafOffset + h.leafLength;
    h.dataLength = data.size();
    h.addressedTiles = addressed;
    h.tileEntries = entries;
    h.tileContents = contents;
    return pmtiles::encodeHeader(h) + root + metadata + leaves + data;
  }
};

PyramidLayer smallLayer() {
  PyramidLayer layer;
  layer.window = {0.0f, 0.0f, 100.0f};
  layer.zoomMin = 0;
  layer.zoomMax = 1;
  layer.version = "hostile";
  return layer;
}

const TileSet& smallSet() {
  static const TileSet set(smallLayer().window, 0, 1);
  return set;
}

// A well-formed archive of the small layer: part 0 of 1 (which merge takes
// whole) or the whole pyramid (which site takes), each tile its own bytes.
Archive wellFormed(bool part, const std::function<void(std::string&)>& editMetadata = {}) {
  const TileSet& set = smallSet();
  std::string metadata = metadataJson(smallLayer(), set,
                                      part ? std::optional<PartNumber>(PartNumber{0, 1}) : std::nullopt);
  if (editMetadata) editMetadata(metadata);
  Archive a;
  std::vector<pmtiles::Entry> entries;
  set.forEach({0, set.size()}, [&](const PyramidTile& t) {
    const std::string tile = "tile " + std::to_string(t.id);
    entries.push_back({t.id, a.data.size(), static_cast<std::uint32_t>(tile.size()), 1});
    a.data += tile;
  });
  a.root = pmtiles::gzip(pmtiles::encodeDirectory(entries));
  a.metadata = pmtiles::gzip(metadata);
  a.addressed = a.entries = a.contents = set.size();
  return a;
}

void replace(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " not in " << text;
  text.replace(at, from.size(), to);
}

// gzip data that inflates to `mebibytes` MiB of zeros, about 1 KiB a MiB,
// made in a moment: a MiB of zeros compressed once, flushed so that its
// bytes can be repeated, then repeated. Its end is never reached: a reader
// that inflates it all is the fault.
std::string gzipBomb(std::size_t mebibytes) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 15 + 16, 9, Z_RLE), Z_OK);
  const std::string zeros(std::size_t{1} << 20, '\0');
  const auto chunk = [&] {
    std::string out(deflateBound(&s, zeros.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    s.avail_in = static_cast<uInt>(zeros.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FULL_FLUSH), Z_OK);
    out.resize(out.size() - s.avail_out);
    return out;
  };
  std::string bomb = chunk();
  const std::string repeated = chunk();
  deflateEnd(&s);
  for (std::size_t i = 1; i < mebibytes; ++i) bomb += repeated;
  return bomb;
}

// A directory of `n` entries that all point at the same leaf directory.
std::string fanOut(std::size_t n, std::uint64_t leafOffset, std::uint32_t leafLength) {
  return pmtiles::gzip(
      pmtiles::encodeDirectory(std::vector<pmtiles::Entry>(n, {0, leafOffset, leafLength, 0})));
}

// N x N x N leaves in a few kilobytes: the root's N entries point at leaf
// 1, whose N entries point at leaf 2, whose N point at an empty leaf 3.
Archive fanOutArchive(std::size_t n) {
  Archive a = wellFormed(true);
  const std::string leaf3 = pmtiles::gzip(pmtiles::encodeDirectory({}));
  const std::string leaf2 = fanOut(n, 0, static_cast<std::uint32_t>(leaf3.size()));
  const std::string leaf1 = fanOut(n, leaf3.size(), static_cast<std::uint32_t>(leaf2.size()));
  a.leaves = leaf3 + leaf2 + leaf1;
  a.root = fanOut(n, leaf3.size() + leaf2.size(), static_cast<std::uint32_t>(leaf1.size()));
  return a;
}

// Leaves each pointing at the next, `depth` of them, the last empty.
Archive nestedArchive(int depth) {
  Archive a = wellFormed(true);
  std::string previous = pmtiles::gzip(pmtiles::encodeDirectory({}));
  a.leaves = previous;
  std::uint64_t previousOffset = 0;
  for (int level = 1; level < depth; ++level) {
    const std::string leaf = fanOut(1, previousOffset, static_cast<std::uint32_t>(previous.size()));
    previousOffset = a.leaves.size();
    a.leaves += leaf;
    previous = leaf;
  }
  a.root = fanOut(1, previousOffset, static_cast<std::uint32_t>(previous.size()));
  return a;
}

// Time is a hang guard, not a measurement; memory is a hard limit.
e2e::RunOptions bounded() {
  e2e::RunOptions o;
  o.timeoutSeconds = 30;
#if defined(__SANITIZE_ADDRESS__)
  const char* asan = std::getenv("ASAN_OPTIONS");
  o.env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":hard_rss_limit_mb=768");
#else
  o.addressSpaceLimit = 512ul << 20;
#endif
  return o;
}

RunResult exportRun(const std::vector<std::string>& args) {
  return e2e::runProgram(TERRAGRAM_EXPORT_BINARY, args, "", bounded());
}

enum Commands { kMerge = 1, kSite = 2, kBoth = 3 };

TEST(HostileArchives, AreRefusedAtOnceNamingTheFileAndTheField) {
  ScratchDir dir;
  struct Case {
    const char* name;
    int commands;
    std::function<std::string()> bytes;  // the file's bytes; unset: a named pipe
    std::string message;                 // what follows "terragram-export: FILE: "
  };
  const std::string metadataOverLimit =
      "header: the metadata's length " + std::to_string(gzipBomb(2048).size()) +
      " is over the limit of 1048576 bytes";
  const Case cases[] = {
      {"metadata inflating to 1000 MiB", kBoth,
       [] {
         Archive a = wellFormed(true);
         a.metadata = gzipBomb(1000);
         return a.bytes();
       },
       "metadata: inflates to more than 1048576 bytes, the most a reader takes"},
      {"metadata inflating to 2 GiB", kBoth,
       [] {
         Archive a = wellFormed(true);
         a.metadata = gzipBomb(2048);
         return a.bytes();
       },
       metadataOverLimit},
      {"root directory inflating to 1100 MiB", kBoth,
       [] {
         Archive a = wellFormed(true);
         a.root = gzipBomb(1100);
         return a.bytes();
       },
       "header: the root directory (offset 127, length " + std::to_string(gzipBomb(1100).size()) +
           ") is not within the first 16384 bytes"},
      {"leaf directory inflating to 1100 MiB", kMerge,
       [] {
         Archive a = wellFormed(true);
         a.leaves = gzipBomb(1100);
         a.root = fanOut(1, 0, static_cast<std::uint32_t>(a.leaves.size()));
         return a.bytes();
       },
       "leaf directory at offset "},
      {"300 x 300 x 300 leaves that are one", kMerge, [] { return fanOutArchive(300).bytes(); },
       "leaf directory at offset "},
      {"leaves nested 5 deep", kMerge, [] { return nestedArchive(5).bytes(); },
       "leaf directory at offset "},
      {"2e18 parts", kBoth,
       [] {
         return wellFormed(true, [](std::string& m) {
                  replace(m, "\"count\":1}", "\"count\":2000000000000000000}");
                }).bytes();
       },
       "metadata: \"count\" is not a whole number from 1 to 1048576"},
      {"zooms [0, 99999999999]", kBoth,
       [] {
         return wellFormed(true, [](std::string& m) {
                  replace(m, "\"zooms\":[0,1]", "\"zooms\":[0,99999999999]");
                }).bytes();
       },
       "metadata: \"zooms\" is not a whole number from 0 to 24"},
      {"a tile count the window does not have", kBoth,
       [] {
         return wellFormed(true, [](std::string& m) {
                  replace(m, "\"tiles\":" + std::to_string(smallSet().size()), "\"tiles\":99999999");
                }).bytes();
       },
       "metadata: \"tiles\" is 99999999, the window has " + std::to_string(smallSet().size())},
      {"a named pipe", kBoth, nullptr, "not a regular file"},
      {"an empty file", kBoth, [] { return std::string(); }, "not a PMTiles version 3 archive"},
      {"cut in the header", kBoth, [] { return wellFormed(true).bytes().substr(0, 50); },
       "header: the file is 50 bytes, shorter than a PMTiles header (127 bytes)"},
      {"cut in the metadata", kBoth,
       [] {
         const Archive a = wellFormed(true);
         return a.bytes().substr(0, pmtiles::kHeaderSize + a.root.size() + 10);
       },
       "header: the metadata (offset "},
      {"cut in the tile data", kBoth,
       [] {
         const std::string bytes = wellFormed(true).bytes();
         return bytes.substr(0, bytes.size() - 3);
       },
       "header: the tile data (offset "},
      {"more tiles than the header counts", kMerge,
       [] {
         Archive a = wellFormed(true);
         a.addressed = a.entries = a.contents = 1;
         return a.bytes();
       },
       "header: counts 1 tiles, but part 0/1 of this pyramid has " +
           std::to_string(smallSet().size()) + "; the part is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.path("hostile.pmtiles");
    std::remove(file.c_str());
    if (c.bytes) {
      dir.write("hostile.pmtiles", c.bytes());
    } else {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    for (int command : {kMerge, kSite}) {
      if ((c.commands & command) == 0) continue;
      const std::vector<std::string> args =
          command == kMerge ? std::vector<std::string>{"merge", dir.path("out.pmtiles"), file}
                            : std::vector<std::string>{"site", dir.path("site"), file};
      const RunResult run = exportRun(args);
      EXPECT_FALSE(run.timedOut) << args[0];
      EXPECT_EQ(run.signal, 0) << args[0];
      EXPECT_EQ(run.exitStatus, 2) << args[0] << "\n" << run.err;
      const std::string expected = "terragram-export: " + file + ": " + c.message;
      EXPECT_EQ(run.err.rfind(expected, 0), 0u) << args[0] << "\n" << run.err;
      EXPECT_NE(run.err.find("\nTry 'terragram-export " + args[0] + " --help'.\n"), std::string::npos)
          << run.err;
      EXPECT_EQ(dir.entries(), std::set<std::string>{"hostile.pmtiles"}) << args[0];
    }
  }
}

// The generator's archives are sound: unspoilt, merge and site take them
// (so the refusals above are the spoiling's doing).
TEST(HostileArchives, TheGeneratorsArchivesAreTakenWhenUnspoilt) {
  ScratchDir dir;
  dir.write("part.pmtiles", wellFormed(true).bytes());
  dir.write("whole.pmtiles", wellFormed(false).bytes());
  const RunResult merged = exportRun({"merge", dir.path("out.pmtiles"), dir.path("part.pmtiles")});
  EXPECT_EQ(merged.exitStatus, 0) << merged.err;
  const RunResult site = exportRun({"site", dir.path("site"), dir.path("whole.pmtiles")});
  EXPECT_EQ(site.exitStatus, 0) << site.err;
  EXPECT_TRUE(dir.read("site/tiles.pmtiles") == dir.read("whole.pmtiles"));
  // As many parts as a split may have, one given: the missing ones are
  // counted, not walked one by one, and the first ten listed.
  dir.write("many.pmtiles", wellFormed(true, [](std::string& m) {
                              replace(m, "\"part\":{\"index\":0,\"count\":1}",
                                      "\"part\":{\"index\":7,\"count\":1048576}");
                            }).bytes());
  const RunResult many = exportRun({"merge", dir.path("m.pmtiles"), dir.path("many.pmtiles")});
  EXPECT_EQ(many.exitStatus, 2);
  EXPECT_EQ(many.err.rfind("terragram-export: parts 0, 1, 2, 3, 4, 5, 6, 8, 9, 10 and 1048565 more "
                           "of 1048576 are missing\n",
                           0),
            0u)
      << many.err;
}

}  // namespace
}  // namespace terragram::exporter
