// Reviewed maps must keep their pixels and colours exactly. The list and
// its digests live in tests/golden/maps.txt: the image's digest, which never
// changes, and the file's, which pins this version's compressed bytes (a
// new version may compress differently; a machine, SIMD level or thread
// count never does). With TERRAGRAM_REFRESH_GOLDEN set to a directory the
// test instead renders every map there and rewrites the digests
// (scripts/refresh-golden.sh does this).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "png_reading.h"
#include "run_binary.h"

namespace terragram::e2e {
namespace {

const std::string kGoldenFile = std::string(TERRAGRAM_SOURCE_DIR) + "/tests/golden/maps.txt";

struct GoldenMap {
  std::string digest;
  std::string file;
  std::string command;
};

// Comment lines are kept verbatim for a rewrite.
void readGolden(std::vector<std::string>& comments, std::vector<GoldenMap>& maps) {
  std::ifstream in(kGoldenFile);
  ASSERT_TRUE(in) << kGoldenFile;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') {
      comments.push_back(line);
      continue;
    }
    const std::size_t gap = line.find("  ");
    ASSERT_NE(gap, std::string::npos) << line;
    const std::size_t second = line.find("  ", gap + 2);
    ASSERT_NE(second, std::string::npos) << line;
    maps.push_back({line.substr(0, gap), line.substr(gap + 2, second - gap - 2),
                    line.substr(second + 2)});
  }
}

TEST(GoldenMaps, PixelsAndColoursUnchanged) {
  std::vector<std::string> comments;
  std::vector<GoldenMap> maps;
  readGolden(comments, maps);
  ASSERT_FALSE(maps.empty());

  const char* refresh = std::getenv("TERRAGRAM_REFRESH_GOLDEN");
  char pattern[] = "/tmp/terragram-golden-XXXXXX";
  const std::string dir = refresh != nullptr ? std::string(refresh) : std::string(mkdtemp(pattern));
  int index = 0;
  for (GoldenMap& map : maps) {
    RunOptions options;
    options.workingDirectory = dir;
    const RunResult r = runTerragram({map.command}, {}, options);
    ASSERT_EQ(r.exitStatus, 0) << map.command << "\n" << r.err;
    const std::string bytes = readFile(dir + "/out.png");
    const std::string digest = imageDigest(decodePng(bytes));
    if (refresh != nullptr) {
      std::rename((dir + "/out.png").c_str(), (dir + "/" + std::to_string(index++) + ".png").c_str());
      // A map being added is listed with the digests "new".
      if (map.digest != "new" && map.digest != digest) {
        ADD_FAILURE() << "the pixels changed: " << map.command;
      }
      map.digest = digest;
      map.file = fileDigest(bytes);
    } else {
      EXPECT_EQ(digest, map.digest) << map.command;
      EXPECT_EQ(fileDigest(bytes), map.file) << "the file's bytes changed: " << map.command;
    }
  }
  if (refresh != nullptr) {
    std::ofstream out(kGoldenFile, std::ios::trunc);
    for (const std::string& line : comments) out << line << '\n';
    for (const GoldenMap& map : maps) {
      out << map.digest << "  " << map.file << "  " << map.command << '\n';
    }
  } else {
    std::remove((dir + "/out.png").c_str());
    rmdir(dir.c_str());
  }
}

}  // namespace
}  // namespace terragram::e2e
