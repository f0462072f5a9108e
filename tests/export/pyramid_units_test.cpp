// The pyramid's parts that need no rendering: tile numbers along the
// Hilbert curves, the tile set of a window and its split into parts, the
// PMTiles directories and header, the metadata, and the choice of shard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "export/commands/command_line.h"
#include "export/archive/hilbert.h"
#include "export/archive/pmtiles.h"
#include "export/pyramid/pyramid_layer.h"
#include "export/pyramid/shard_choice.h"
#include "export/pyramid/tile_set.h"

namespace terragram::exporter {
namespace {

TEST(HilbertTileIds, KnownNumbers) {
  // Each row is checked in both directions: tileId gives the number, and hilbertTile turns it back
  // into the tile.
  struct Case {
    ZoomTile tile;
    std::uint64_t id;
  };
  // Zoom 0's tile is 0, zoom 1's four follow, and so on.
  const Case cases[] = {{{0, 0, 0}, 0},  {{1, 0, 0}, 1},  {{1, 0, 1}, 2},
                        {{1, 1, 1}, 3},  {{1, 1, 0}, 4},  {{2, 1, 3}, 11},
                        {{3, 3, 0}, 26}, {{8, 40, 87}, 36052}};
  for (const Case& c : cases) {
    EXPECT_EQ(tileId(c.tile), c.id) << c.tile.z << "/" << c.tile.x << "/" << c.tile.y;
    // hilbertTile takes a position within one zoom, so the zoom's first number is subtracted. For
    // tile 2/1/3 that is 11 - 5 = 6, since zooms 0 and 1 use up the numbers 0 to 4.
    EXPECT_EQ(hilbertTile(c.tile.z, c.id - firstTileId(c.tile.z)), c.tile) << c.id;
  }
  // Zooms 0 to 25 hold (4^26 - 1) / 3 tiles together. The result is far beyond 32 bits, so
  // narrower arithmetic would fail here.
  EXPECT_EQ(firstTileId(26), 1501199875790165u);
}

TEST(HilbertTileIds, EachStepGoesToANeighbourAndEveryTileIsVisitedOnce) {
  for (int z = 1; z <= 6; ++z) {
    // A zoom has 2^z by 2^z tiles, so 4^z flags, one for each position on the curve.
    std::vector<bool> seen(std::size_t{1} << (2 * z));
    ZoomTile previous = hilbertTile(z, 0);
    for (std::uint64_t d = 0; d < (std::uint64_t{1} << (2 * z)); ++d) {
      const ZoomTile t = hilbertTile(z, d);
      ASSERT_EQ(hilbertIndex(z, t.x, t.y), d);
      // The flag's index is row by row, and the shift binds tighter than the bitwise or: at zoom
      // 2, x 1 and y 3 give 3 * 4 + 1 = 13. As d runs over exactly 4^z values, no repeat means
      // that no tile is left out.
      ASSERT_FALSE(seen[t.y << z | t.x]);
      seen[t.y << z | t.x] = true;
      if (d > 0) {
        // The sum of both distances must be 1, which rules out diagonal steps as well as jumps.
        // The casts keep the differences signed when the curve turns back to a lower x or y.
        ASSERT_EQ(std::abs(int(t.x) - int(previous.x)) + std::abs(int(t.y) - int(previous.y)), 1)
            << "z " << z << " d " << d;
      }
      previous = t;
    }
  }
  // Zoom 26 has 4^26 tiles, too many to walk, so one tile with large coordinates (below 2^26 =
  // 67108864) stands for the deep zooms.
  const ZoomTile deep{26, 54321987, 12345678};
  EXPECT_EQ(hilbertTile(26, hilbertIndex(26, deep.x, deep.y)), deep);
}

// Every tile of the set by brute force, sorted by number.
std::vector<PyramidTile> allTiles(const TileSet& set) {
  std::vector<PyramidTile> tiles;
  for (int z = set.zoomMin(); z <= set.zoomMax(); ++z) {
    // Both ends of a range are included, hence the <= in the loops below.
    const TileRange& r = set.range(z);
    for (std::int64_t y = r.yLo; y <= r.yHi; ++y) {
      for (std::int64_t x = r.xLo; x <= r.xHi; ++x) {
        // The tile keeps its plane coordinates, which may be negative, while its number comes from
        // archiveTile's shifted tile.
        tiles.push_back({z, std::int32_t(x), std::int32_t(y), tileId(set.archiveTile(z, x, y))});
      }
    }
  }
  std::sort(tiles.begin(), tiles.end(), [](auto& a, auto& b) { return a.id < b.id; });
  return tiles;
}

// Keeps the tiles in the order forEach visits them. Sorting here would hide an error in that
// order.
std::vector<PyramidTile> walk(const TileSet& set, TileSet::Part part) {
  std::vector<PyramidTile> tiles;
  set.forEach(part, [&](const PyramidTile& t) { tiles.push_back(t); });
  return tiles;
}

TEST(PyramidTileSet, WindowsGiveTheirTilesAndTheSmallestOffset) {
  struct Case {
    // The window is its two lower edges followed by its width. A tile at zoom z is 65536 / 2^z
    // wide, so the last row's 5e6 and -3e6 at zoom 2 (16384 wide) fall in tile x 305 and tile y
    // -184.
    PlaneWindow window;
    int zoomMin, zoomMax;
    int offset;
    TileRange first;  // at zoomMin
    // Summed over all the zooms. The first window straddles the origin and stays narrower than a
    // tile on each side down to zoom 3, so every zoom adds 2 x 2 tiles.
    std::uint64_t size;
  };
  const Case cases[] = {
      // The README's sample window: 2 x 2 tiles at zoom 0, around the origin.
      {{-2000, -2000, 4000}, 0, 3, 1, {-1, 0, -1, 0}, 4 + 4 + 4 + 4},
      // Edges on tile borders: the tile beyond the far edge is not included.
      {{0, 0, 65536}, 0, 1, 1, {0, 0, 0, 0}, 1 + 4},
      // Rows follow x (tile y), columns follow y (tile x).
      {{65536, -131072, 1}, 0, 0, 2, {-2, -2, 1, 1}, 1},
      {{-3e6f, 5e6f, 1000}, 2, 4, 8, {305, 305, -184, -184}, 3},
  };
  for (const Case& c : cases) {
    const TileSet set(c.window, c.zoomMin, c.zoomMax);
    EXPECT_EQ(set.zoomOffset(), c.offset) << c.window.xmin;
    const TileRange& r = set.range(c.zoomMin);
    EXPECT_EQ(r.xLo, c.first.xLo) << c.window.xmin;
    EXPECT_EQ(r.xHi, c.first.xHi) << c.window.xmin;
    EXPECT_EQ(r.yLo, c.first.yLo) << c.window.xmin;
    EXPECT_EQ(r.yHi, c.first.yHi) << c.window.xmin;
    EXPECT_EQ(set.size(), c.size) << c.window.xmin;
    // One offset less would not fit.
    if (set.zoomOffset() > 1) {
      // With offset k, zoom z reaches from -2^(z+k-1) to 2^(z+k-1) - 1, so this is the half width
      // for k - 1. In the last row, zoom 2 and offset 8 give 256: tile 305 does not fit there, but
      // it does within 512. Offset 1 is left out because at zoom 0 the shift would be negative.
      const std::int64_t half = std::int64_t{1} << (c.zoomMin + set.zoomOffset() - 2);
      EXPECT_TRUE(r.xLo < -half || r.yLo < -half || r.xHi >= half || r.yHi >= half);
    }
  }
}

TEST(PyramidTileSet, RefusesBadZoomsAndWindows) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    PlaneWindow window;
    int zoomMin, zoomMax;
    // Compared with the whole message, so a change of wording in TileSet has to be made here too.
    const char* message;
  };
  // In the row with 3e38 twice each number is finite, but the far edge overflows a float. In the
  // last row 1e9 is tile 15258 at zoom 0, yet at zoom 24, where tiles are 1/256 wide, it is far
  // past 16777215.
  const Case cases[] = {
      {{0, 0, 10}, 3, 2, "zooms must be A-B with 0 <= A <= B <= 24"},
      {{0, 0, 10}, 0, 25, "zooms must be A-B with 0 <= A <= B <= 24"},
      {{nan, 0, 10}, 0, 1, "the window must be finite, with WIDTH greater than 0"},
      {{0, inf, 10}, 0, 1, "the window must be finite, with WIDTH greater than 0"},
      {{0, 0, 0}, 0, 1, "the window must be finite, with WIDTH greater than 0"},
      {{0, 0, -5}, 0, 1, "the window must be finite, with WIDTH greater than 0"},
      {{3e38f, 0, 3e38f}, 0, 1, "the window must be finite, with WIDTH greater than 0"},
      {{1e9f, 0, 10}, 0, 24,
       "the window reaches beyond the explorer's tiles at zoom 24 (tile numbers from -16777215 to "
       "16777215)"},
  };
  for (const Case& c : cases) {
    try {
      // Built only for the constructor's exception. Reaching the next line means that the bad
      // input was accepted.
      TileSet(c.window, c.zoomMin, c.zoomMax);
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(PyramidTileSet, WalkIsTheArchiveOrderAndPartsSplitItInContiguousRuns) {
  // The sets cover a window across the origin, one far from it with thousands of tiles, and one of
  // half a unit that has a single tile at each of its three zooms.
  const TileSet sets[] = {TileSet({-2000, -2000, 4000}, 0, 6), TileSet({-3e6f, 5e6f, 7777}, 3, 9),
                          TileSet({123.5f, -77.25f, 0.5f}, 10, 12)};
  for (const TileSet& set : sets) {
    const std::vector<PyramidTile> expected = allTiles(set);
    // The sizes are asserted before the loops because these index both lists with the same i.
    ASSERT_EQ(expected.size(), set.size());
    const std::vector<PyramidTile> whole = walk(set, {0, set.size()});
    ASSERT_EQ(whole.size(), expected.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      ASSERT_EQ(whole[i].id, expected[i].id) << i;
      ASSERT_EQ(whole[i].z, expected[i].z);
      ASSERT_EQ(whole[i].x, expected[i].x);
      ASSERT_EQ(whole[i].y, expected[i].y);
    }
    // 1000 parts are more than the first and last sets have tiles, so some parts must be empty and
    // still keep the runs contiguous.
    for (std::uint64_t count : {1u, 3u, 7u, 1000u}) {
      std::vector<PyramidTile> joined;
      std::uint64_t next = 0;
      for (std::uint64_t k = 0; k < count; ++k) {
        const TileSet::Part p = set.part(k, count);
        // Each part starts where the one before it ended, so there is neither a gap nor an
        // overlap. This holds for empty parts as well.
        EXPECT_EQ(p.first, next);
        next += p.size;
        const auto tiles = walk(set, p);
        EXPECT_EQ(tiles.size(), p.size);
        joined.insert(joined.end(), tiles.begin(), tiles.end());
      }
      ASSERT_EQ(joined.size(), expected.size()) << count;
      for (std::size_t i = 0; i < joined.size(); ++i) ASSERT_EQ(joined[i].id, expected[i].id);
    }
  }
}

TEST(PmtilesContainer, DirectoriesAndHeaderReadBack) {
  // A fixed seed makes the same entries on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  std::vector<pmtiles::Entry> entries;
  std::uint64_t id = 5, offset = 0;
  for (int i = 0; i < 200000; ++i) {
    const auto length = static_cast<std::uint32_t>(1 + random() % 40000);
    // The first entry is never a repeat: offset is still 0 then, and the remainder by it below
    // would be undefined.
    const bool repeat = i > 0 && random() % 4 == 0;  // content stored before
    entries.push_back({id, repeat ? random() % offset : offset, length,
                       static_cast<std::uint32_t>(1 + random() % 3)});
    // Only new content moves the end of the data. A repeat points back below it, so the offsets do
    // not simply grow, and the encoding has to cope with both cases.
    if (!repeat) offset += length;
    // The next number lies past the whole run plus a gap of 0 to 2: number 5 with a run of 3 and a
    // gap of 2 gives 10. Numbers therefore rise strictly and runs never overlap.
    id += entries.back().runLength + random() % 3;
  }
  EXPECT_EQ(pmtiles::decodeDirectory(pmtiles::encodeDirectory(entries)), entries);

  // Too many for the root: leaves, and a root that fits the first 16 KiB.
  const pmtiles::Directories dirs = pmtiles::buildDirectories(entries);
  // The header comes before the root, so both together have to stay within the limit.
  EXPECT_LE(dirs.root.size() + pmtiles::kHeaderSize, pmtiles::kRootLimit);
  std::vector<pmtiles::Entry> read;
  for (const pmtiles::Entry& leaf : pmtiles::decodeDirectory(pmtiles::gunzip(dirs.root))) {
    // A run length of 0 marks an entry that points to a leaf directory instead of a tile.
    ASSERT_EQ(leaf.runLength, 0u);
    // The leaf's offset counts from the start of the leaves, and each leaf is compressed on its
    // own, so one can be read without the others.
    const auto part = pmtiles::decodeDirectory(
        pmtiles::gunzip(std::string_view(dirs.leaves).substr(leaf.offset, leaf.length)));
    // A reader picks the leaf by this number, so it must equal the first number inside.
    ASSERT_EQ(part.front().tileId, leaf.tileId);
    read.insert(read.end(), part.begin(), part.end());
  }
  EXPECT_EQ(read, entries);
  // Few entries: the root alone.
  const std::vector<pmtiles::Entry> few(entries.begin(), entries.begin() + 100);
  EXPECT_TRUE(pmtiles::buildDirectories(few).leaves.empty());

  pmtiles::Header h;
  h.rootOffset = 127, h.rootLength = 300, h.dataOffset = 1ull << 40, h.tileContents = 9;
  // Longitudes and latitudes are whole numbers of 1e-7 degrees: -1800000000 is -180 degrees. The
  // negative values show that the sign survives.
  h.minZoom = 1, h.maxZoom = 26, h.minLon = -1800000000, h.maxLat = 850511287, h.centerLat = -5;
  const std::string bytes = pmtiles::encodeHeader(h);
  ASSERT_EQ(bytes.size(), pmtiles::kHeaderSize);
  // The seven letters are followed by the version byte 3. decodeHeader must refuse the same header
  // with a 2 there, as the last check shows.
  EXPECT_EQ(bytes.substr(0, 8), std::string("PMTiles\x03", 8));
  const pmtiles::Header back = pmtiles::decodeHeader(bytes);
  // Encoding the decoded header again compares all the written fields at once, not just the two
  // checked below.
  EXPECT_EQ(pmtiles::encodeHeader(back), bytes);
  EXPECT_EQ(back.dataOffset, 1ull << 40);
  EXPECT_EQ(back.centerLat, -5);
  EXPECT_THROW(pmtiles::decodeHeader("PMTiles\x02" + bytes.substr(8)), std::runtime_error);
}

TEST(PyramidMetadata, ReadsBackWhatItWrites) {
  PyramidLayer layer;
  // 1e-7 and 3.3333333 have no exact binary form, so the metadata must write enough digits for the
  // same float to come back.
  layer.window = {-2000.125f, 1e-7f, 3.3333333f};
  layer.zoomMin = 2, layer.zoomMax = 9, layer.palette = 13, layer.spiral = SpiralKind::Linear;
  layer.version = "0.3.02g6-03";
  PyramidLayer dem = layer;
  dem.dem = true;
  // Parsing has to leave an elevation layer's palette at the default, or the comparison of layers
  // below would fail.
  dem.palette = PyramidLayer{}.palette;  // elevation layers have none
  const TileSet set(layer.window, layer.zoomMin, layer.zoomMax);
  for (const PyramidLayer& l : {layer, dem}) {
    for (const std::optional<PartNumber>& part :
         {std::optional<PartNumber>{}, std::optional<PartNumber>{PartNumber{4, 7}}}) {
      const ArchiveDescription d = parseMetadata(metadataJson(l, set, part));
      EXPECT_EQ(d.layer, l);
      EXPECT_EQ(d.zoomOffset, set.zoomOffset());
      EXPECT_EQ(d.part, part);
    }
  }
  PyramidLayer other = layer;
  other.palette = 2;
  // The first argument is the layer found and the second the one wanted, so swapping them would
  // turn the message round.
  EXPECT_EQ(layerDifference(other, layer), "palette 2, not 13");
  EXPECT_EQ(layerDifference(dem, layer), "elevation tiles, not palette 13");
  EXPECT_EQ(layerDifference(layer, layer), "");
  // Elevation tiles in an encoding this program does not write.
  std::string otherEncoding = metadataJson(dem, set, std::nullopt);
  // Replaces every occurrence, whatever their number. The loop ends because the new word does not
  // contain the old one, whose length is the 9.
  for (std::size_t at; (at = otherEncoding.find("terrarium")) != std::string::npos;) {
    otherEncoding.replace(at, 9, "mapbox");
  }
  EXPECT_THROW(parseMetadata(otherEncoding), std::runtime_error);
  // Well-formed JSON that holds only a name is refused, and so is the text below, which breaks off
  // after a key.
  EXPECT_THROW(parseMetadata("{\"name\":\"x\"}"), std::runtime_error);
  EXPECT_THROW(parseMetadata("{\"terragram\":"), std::runtime_error);
}

TEST(ShardChoice, FromTheOptionOrTheClusterEnginesEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    // The raw texts of --shard and --shards, with nullopt for an option that was not given.
    std::optional<std::string> shard, shards;
    Env env;
    std::optional<PartNumber> part;  // nullopt: the whole pyramid
    const char* error;               // or this message
  };
  // An explicit --shard wins over the environment: 6/7 stays 6/7 although the task ID is 2.
  // Slurm's task ID counts from the array's minimum, so ID 4 with minimum 1 is part 3 of 4.
  const Case cases[] = {
      {{}, {}, {}, std::nullopt, nullptr},
      {"0/1", {}, {}, PartNumber{0, 1}, nullptr},
      {"6/7", {}, {{"SLURM_ARRAY_TASK_ID", "2"}}, PartNumber{6, 7}, nullptr},
      {{}, {}, {{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_COUNT", "4"}}, PartNumber{2, 4}, nullptr},
      {{}, {}, {{"SLURM_ARRAY_TASK_ID", "4"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_COUNT", "4"}},
       PartNumber{3, 4}, nullptr},
      {{}, {}, {{"JOB_COMPLETION_INDEX", "3"}}, std::nullopt,
       "JOB_COMPLETION_INDEX is set: give --shards N (the Job's completions)"},
      {{}, "5", {{"JOB_COMPLETION_INDEX", "3"}}, PartNumber{3, 5}, nullptr},
      {{}, "5", {{"JOB_COMPLETION_INDEX", "5"}}, std::nullopt,
       "JOB_COMPLETION_INDEX needs a whole number from 0 to 4, not '5'"},
      {{}, "5", {}, std::nullopt,
       "--shards needs the part's number from JOB_COMPLETION_INDEX or SLURM_ARRAY_TASK_ID; give "
       "--shard K/N instead"},
      {"7/7", {}, {}, std::nullopt, "--shard's K needs a whole number from 0 to 6, not '7'"},
      {"1/0", {}, {}, std::nullopt, "--shard's N needs a whole number from 1 to 1048576, not '0'"},
      {"3", {}, {}, std::nullopt, "--shard needs K/N, not '3'"},
      {"1/2", "2", {}, std::nullopt, "give either --shard K/N or --shards N, not both"},
      {{}, {}, {{"SLURM_ARRAY_TASK_ID", "4"}, {"SLURM_ARRAY_TASK_STEP", "4"}, {"SLURM_ARRAY_TASK_COUNT", "4"}},
       std::nullopt,
       "a Slurm array with a step (SLURM_ARRAY_TASK_STEP=4) leaves parts out: use --array=0-N-1"},
      {{}, {}, {{"SLURM_ARRAY_TASK_ID", "9"}, {"SLURM_ARRAY_TASK_COUNT", "4"}}, std::nullopt,
       "Slurm array task 9 is not one of 4 tasks from 0: use --array=0-N-1"},
  };
  for (const Case& c : cases) {
    // Stands in for the process's environment, with null for a variable that is not set. The
    // pointer stays valid during the call because it points into the row's own map.
    const auto lookup = [&](const char* name) -> const char* {
      const auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    };
    try {
      const auto part = chooseShard(c.shard, c.shards, lookup);
      // The message is streamed only when the check fails, and then c.error is not null.
      EXPECT_EQ(c.error, nullptr) << c.error;
      EXPECT_EQ(part, c.part) << c.shard.value_or("-");
    } catch (const UsageError& e) {
      EXPECT_NE(c.error, nullptr) << e.what();
      // EXPECT_NE does not stop the test, so this keeps a null pointer out of the string
      // comparison.
      if (c.error != nullptr) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace terragram::exporter
