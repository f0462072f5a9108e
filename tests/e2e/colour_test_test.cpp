// End-to-end tests of the colour test command: its printout on standard
// output and the swatch file, read back with libpng.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "../png_inspect.h"
#include "shell/colour_test.h"
#include "map/palette.h"
#include "run_binary.h"

namespace terragram::e2e {
namespace {

using test::chunkLayout;
using test::decodePng;
using test::pngChunks;
using test::readFile;

// Built in this process by the program's own table function, so the tests compare what the command
// prints with that function and do not pin the table's text.
std::string expectedPrintout() {
  std::ostringstream out;
  printColourTable(out);
  return out.str();
}

// Gives each test a new temporary folder and runs the program inside it, so relative file names
// land there and leftovers can be listed.
class ColourTestCommand : public testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/terragram-t-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    options_.workingDirectory = dir_;
  }
  void TearDown() override {
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  RunOptions options_;
};

// Checks the swatch as 16 rows of 256 RGB pixels, one row for each colour map type. A failed
// ASSERT here leaves only this helper; the calling test goes on.
void expectSwatch(const std::string& bytes) {
  EXPECT_EQ(chunkLayout(pngChunks(bytes)), "IHDR IDAT IEND");
  const auto d = decodePng(bytes);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.width, 256u);
  EXPECT_EQ(d.height, 16u);
  EXPECT_EQ(d.bit_depth, 8);
  EXPECT_EQ(d.colour_type, 2);
  EXPECT_EQ(d.interlace, 0);
  // Must hold before the loop, which indexes the pixels without further checks.
  ASSERT_EQ(d.pixels.size(), 256u * 16u * 3u);
  for (int type = 0; type < 16; ++type) {
    const png::palette p = genColorMap(type);
    for (int x = 0; x < 256; ++x) {
      // Three bytes a pixel: type 2, column 5 starts at (2 * 256 + 5) * 3 = 1551.
      const unsigned char* px = &d.pixels[(type * 256 + x) * 3];
      ASSERT_TRUE(px[0] == p[x].red && px[1] == p[x].green && px[2] == p[x].blue)
          << "row " << type << " column " << x;
      // Grey for type 0 and black for types 7 to 14 are stated outright, so a change in
      // genColorMap() itself is noticed for these rows.
      if (type == 0) {
        ASSERT_TRUE(px[0] == x && px[1] == x && px[2] == x) << x;
      }
      if (type >= 7 && type <= 14) {
        ASSERT_TRUE(!px[0] && !px[1] && !px[2]) << type << "," << x;
      }
    }
  }
}

TEST_F(ColourTestCommand, PrintsTheTableAndWritesTheSwatch) {
  // Extra arguments after the name change nothing; the name is kept as given.
  for (const std::string line : {"t swatch.png", "t swatch", "T swatch.png extra 1 2"}) {
    const std::string name = line.find(".png") != std::string::npos ? "swatch.png" : "swatch";
    const RunResult r = runTerragram({line}, "", options_);
    EXPECT_EQ(r.exitStatus, 0) << line;
    EXPECT_EQ(r.err, "") << line;
    EXPECT_TRUE(r.out == expectedPrintout()) << line;
    const std::string bytes = readFile(path(name));
    expectSwatch(bytes);
    EXPECT_TRUE(test::pngcheckAccepts(path(name)));
    // The first and third lines write the same name; without the removal the third could pass on
    // the first one's file.
    ASSERT_EQ(::unlink(path(name).c_str()), 0);
  }
}

TEST_F(ColourTestCommand, ReplacesAnExistingFile) {
  ASSERT_EQ(std::system(("echo old > '" + path("s.png") + "' && chmod 600 '" + path("s.png") + "'")
                            .c_str()),
            0);
  const RunResult r = runTerragram({"t s.png"}, "", options_);
  EXPECT_EQ(r.exitStatus, 0);
  expectSwatch(readFile(path("s.png")));
  struct stat st {};
  ASSERT_EQ(::stat(path("s.png").c_str(), &st), 0);
  // The old file's mode must survive the replacement.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // -A lists dot files too, so a temporary file left behind would show.
  const RunResult listing = runProgram("/bin/ls", {"-A", dir_});
  EXPECT_EQ(listing.out, "s.png\n");
}

TEST_F(ColourTestCommand, DashIsAFileName) {
  // The swatch goes under exactly the name given: "-" is a file, and
  // standard output holds the printout alone.
  const RunResult r = runTerragram({"t -"}, "", options_);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(r.out == expectedPrintout());
  expectSwatch(readFile(path("-")));
}

// After the printout, a name that cannot be written is reported like any
// runtime error, and nothing is left behind.
TEST_F(ColourTestCommand, UnwritableNamesAreReported) {
  // Sets up two kinds of failure: a parent folder that does not exist, and a name that is already
  // a folder, with and without a trailing slash.
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  const RunResult r = runTerragram({"-q"}, "t nodir/x.png\nt dir\nt dir/\n", options_);
  const std::string text = expectedPrintout();
  EXPECT_EQ(r.out, text + "Failed to read input. nodir/x.png: No such file or directory\n" + text +
                       "Failed to read input. dir: Is a directory\n" + text +
                       "Failed to read input. dir/: Is a directory\n\n");
  // Errors in lines read from standard input do not change the exit status.
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(runProgram("/bin/ls", {"-A", dir_}).out, "dir\n");
  EXPECT_EQ(runProgram("/bin/ls", {"-A", path("dir")}).out, "");
}

}  // namespace
}  // namespace terragram::e2e
