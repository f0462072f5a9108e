// The map command run through the real binary: arguments, palette notice,
// spiral variant, timing lines, output to files, standard output and pipes,
// failures that leave existing files alone, and identical bytes whatever
// the thread count or kernel choice.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "../png_inspect.h"
#include "image/png_writer.h"
#include "shell/map_arguments.h"
#include "map/window.h"
#include "map/map_render.h"
#include "map/palette.h"
#include "png_reading.h"
#include "run_binary.h"
#include "scratch_dir.h"

namespace terragram::e2e {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Ten bare whole numbers, one per line, and nothing after them.
::testing::AssertionResult endsWithTenTimingLines(const std::string& err) {
  const std::vector<std::string> lines = linesOf(err);
  if (lines.size() < 10 || err.back() != '\n') {
    return ::testing::AssertionFailure() << "fewer than ten lines: [" << err << "]";
  }
  for (std::size_t i = lines.size() - 10; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
      return ::testing::AssertionFailure() << "not a timing line: [" << lines[i] << "]";
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::array<std::uint8_t, 3>> paletteOfType(int type) {
  std::vector<std::array<std::uint8_t, 3>> colours;
  for (const png::color& c : genColorMap(type)) colours.push_back({c.red, c.green, c.blue});
  return colours;
}

// A fresh directory for each test's files, removed with everything in it.
class MapCommand : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch_.path(name); }

  std::vector<std::string> entries() const {
    const std::set<std::string> names = scratch_.entries();
    return {names.begin(), names.end()};
  }

  RunResult run(const std::vector<std::string>& args, const std::string& input = {},
                RunOptions options = {}) const {
    if (options.workingDirectory.empty()) options.workingDirectory = dir_;
    return runTerragram(args, input, options);
  }

  // Runs one scripted map command and reads back the file it wrote.
  DecodedPng map(const std::string& line, const std::string& file, RunOptions options = {}) {
    const RunResult r = run({line}, {}, options);
    EXPECT_EQ(r.exitStatus, 0) << line << "\n" << r.err;
    EXPECT_TRUE(endsWithTenTimingLines(r.err)) << line;
    return decodePng(readFile(path(file)));
  }

  ScratchDir scratch_;
  const std::string dir_ = scratch_.path("");
};

TEST_F(MapCommand, ExampleMapHasTheStatedFormat) {
  const RunResult r = run({"m out.png -100 -10 25 64"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(linesOf(r.err).size(), 10u) << "no palette notice, just the timings: " << r.err;
  EXPECT_TRUE(endsWithTenTimingLines(r.err));

  const DecodedPng png = decodePng(readFile(path("out.png")));
  EXPECT_EQ(png.width, 64u);
  EXPECT_EQ(png.height, 64u);
  EXPECT_EQ(png.bitDepth, 8);
  EXPECT_EQ(png.colourType, 3);
  EXPECT_EQ(png.interlace, 0);
  EXPECT_EQ(png.palette, paletteOfType(1));
  ASSERT_GE(png.chunks.size(), 4u);
  EXPECT_EQ(png.chunks.front(), "IHDR");
  EXPECT_EQ(png.chunks[1], "PLTE");
  EXPECT_EQ(png.chunks.back(), "IEND");
  for (std::size_t i = 2; i + 1 < png.chunks.size(); ++i) EXPECT_EQ(png.chunks[i], "IDAT");
  EXPECT_EQ(entries(), std::vector<std::string>{"out.png"});
}

// What the command word chooses: palette type, its notice, spiral variant.
TEST_F(MapCommand, CommandWordChoosesPaletteAndSpiral) {
  const std::string window = " 0 0 900 40";
  const std::vector<std::uint8_t> linear = map("ma lin.png" + window, "lin.png").pixels;
  const std::vector<std::uint8_t> logarithmic = map("m log.png" + window, "log.png").pixels;
  ASSERT_NE(linear, logarithmic);

  const struct {
    std::vector<std::string> args;  // program arguments
    std::string input;              // typed at the prompt
    int palette;
    std::string notice;
    bool linearSpiral;
  } cases[] = {
      {{"m3a o.png" + window}, "", 3, "Using colormap 3\n", true},
      {{"-q"}, "ma o.png" + window + "\n", 1, "", true},
      {{"-q"}, "mA o.png" + window + "\n", 1, "", true},
      {{"mb o.png" + window}, "", 1, "", false},
      {{"-q"}, "mB o.png" + window + "\n", 1, "", false},
      {{"m12 o.png" + window}, "", 1, "Using colormap 1\n", false},
      {{"m0 o.png" + window}, "", 0, "Using colormap 0\n", false},
      // Through the execute command the word keeps its capitals.
      {{"x mA o.png" + window}, "", 10, "Using colormap 10\n", false},
      {{"-q"}, "x mA o.png" + window + "\n", 10, "Using colormap 10\n", false},
  };
  for (const auto& c : cases) {
    const std::string label = c.args.back() + " | " + c.input;
    std::remove(path("o.png").c_str());
    const RunResult r = run(c.args, c.input);
    ASSERT_EQ(r.exitStatus, 0) << label << r.err;
    EXPECT_EQ(r.err.substr(0, c.notice.size()), c.notice) << label;
    EXPECT_EQ(linesOf(r.err).size(), c.notice.empty() ? 10u : 11u) << label << r.err;
    EXPECT_TRUE(endsWithTenTimingLines(r.err)) << label;
    const DecodedPng png = decodePng(readFile(path("o.png")));
    EXPECT_EQ(png.palette, paletteOfType(c.palette)) << label;
    EXPECT_EQ(png.pixels, c.linearSpiral ? linear : logarithmic) << label;
  }
}

TEST_F(MapCommand, StandardOutputHoldsOnlyThePng) {
  const RunResult toStdout = run({"m3 - -100 -10 25 64"});
  ASSERT_EQ(toStdout.exitStatus, 0) << toStdout.err;
  EXPECT_EQ(toStdout.err.substr(0, 17), "Using colormap 3\n");
  EXPECT_TRUE(endsWithTenTimingLines(toStdout.err));
  ASSERT_EQ(run({"m3 f.png -100 -10 25 64"}).exitStatus, 0);
  EXPECT_TRUE(toStdout.out == readFile(path("f.png"))) << "standard output differs from the file";
  EXPECT_EQ(entries(), std::vector<std::string>{"f.png"});
}

TEST_F(MapCommand, SixTokensRunFiveDoNotSeventhIsIgnored) {
  const RunResult five = run({"m a.png 0 0 10"});
  EXPECT_EQ(five.exitStatus, 0);
  EXPECT_EQ(five.out,
            "Please specify all 5 arguments for m\narguments recieved: [m:a.png:0:0:10:]\n");
  EXPECT_EQ(five.err, "");
  EXPECT_TRUE(entries().empty());

  ASSERT_EQ(run({"m six.png 0 0 10 16"}).exitStatus, 0);
  ASSERT_EQ(run({"m seven.png 0 0 10 16 extra tokens"}).exitStatus, 0);
  EXPECT_TRUE(readFile(path("six.png")) == readFile(path("seven.png")));
}

// Arguments convert in the order tileSize, xmin, ymin, width; a bad
// tileSize fails before the palette notice, a bad window after it.
TEST_F(MapCommand, ConversionErrorsInArgumentOrder) {
  const struct {
    std::string line;
    std::string message;
    bool notice;
  } cases[] = {
      {"m3 o.png 0 0 10 big", "\"big\" is not a t", false},
      {"m3 o.png 0 0 10 -4", "\"-4\" is not a t", false},
      {"m3 o.png 0 0 wide x", "\"x\" is not a t", false},
      {"m3 o.png left up wide 8", "\"left\" is not a f", true},
      {"m3 o.png 0 up wide 8", "\"up\" is not a f", true},
      {"m3 o.png 0 0 wide 8", "\"wide\" is not a f", true},
  };
  for (const auto& c : cases) {
    const RunResult r = run({"-q"}, c.line + "\n");
    EXPECT_EQ(r.exitStatus, 0) << c.line;
    EXPECT_EQ(r.out, "Failed to read input. " + c.message + "\n\n") << c.line;
    EXPECT_EQ(r.err, c.notice ? "Using colormap 3\n" : "") << c.line;
    EXPECT_TRUE(entries().empty()) << c.line;
  }
}

TEST_F(MapCommand, OriginPixelWithTheLogarithmicSpiralIsZero) {
  // ln 0 makes the origin's value not a number, which quantises to 0; the
  // noise there is the same for both spirals.
  const DecodedPng logarithmic = map("m0 log.png 0 0 20 8", "log.png");
  const DecodedPng linear = map("m0a lin.png 0 0 20 8", "lin.png");
  EXPECT_EQ(logarithmic.at(0, 0), 0);
  EXPECT_NE(linear.at(0, 0), 0);
  EXPECT_EQ(logarithmic.at(0, 1), map("m0 next.png 0 2.5 20 8", "next.png").at(0, 0));
}

TEST_F(MapCommand, RowsFollowTheFirstCoordinate) {
  // The window (0, 40) starting one step further along the first
  // coordinate is the same map moved up by one row.
  const DecodedPng a = map("m a.png -300 -200 320 32", "a.png");
  const DecodedPng b = map("m b.png -290 -200 320 32", "b.png");
  for (std::size_t r = 0; r + 1 < 32; ++r) {
    for (std::size_t c = 0; c < 32; ++c) ASSERT_EQ(a.at(r + 1, c), b.at(r, c)) << r << "," << c;
  }
}

TEST_F(MapCommand, SameTokensSameBytes) {
  ASSERT_EQ(run({"m7a a.png -700 300 1400 96"}).exitStatus, 0);
  ASSERT_EQ(run({"m7a b.png -700 300 1400 96"}).exitStatus, 0);
  EXPECT_TRUE(readFile(path("a.png")) == readFile(path("b.png")));
}

// Rendering threads and kernels never change a bit: ragged last band,
// every spiral, negative width, and a map whose image data is compressed in
// two pieces, the first ending inside a band.
TEST_F(MapCommand, IdenticalBytesForEveryThreadCountAndKernel) {
  ASSERT_EQ(PngWriter::pieceRowsFor(600), 436u);  // bands have 32 rows: 436 = 13 * 32 + 20
  const std::vector<std::string> lines = {"m out.png -520 -480 1000 150",
                                          "m4a out.png 300 -100 -900 150",
                                          "m out.png -2000 -2000 4000 600"};
  for (const std::string& line : lines) {
    RunOptions reference;
    reference.env = {{"TERRAGRAM_THREADS", "1"}, {"TERRAGRAM_SIMD", "scalar"}};
    ASSERT_EQ(run({line}, {}, reference).exitStatus, 0);
    const std::string expected = readFile(path("out.png"));
    const std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>> settings = {
        {{"TERRAGRAM_THREADS", "1"}, {"TERRAGRAM_SIMD", std::nullopt}},
        {{"TERRAGRAM_THREADS", "2"}, {"TERRAGRAM_SIMD", std::nullopt}},
        {{"TERRAGRAM_THREADS", "3"}, {"TERRAGRAM_SIMD", std::nullopt}},
        {{"TERRAGRAM_THREADS", "7"}, {"TERRAGRAM_SIMD", std::nullopt}},
        {{"TERRAGRAM_THREADS", "7"}, {"TERRAGRAM_SIMD", "scalar"}},
        {{"TERRAGRAM_THREADS", std::nullopt}, {"TERRAGRAM_SIMD", std::nullopt}},
    };
    for (const auto& env : settings) {
      RunOptions options;
      options.env = env;
      std::remove(path("out.png").c_str());
      const RunResult r = run({line}, {}, options);
      ASSERT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_TRUE(endsWithTenTimingLines(r.err));
      EXPECT_TRUE(readFile(path("out.png")) == expected)
          << line << " threads " << env[0].second.value_or("default") << " simd "
          << env[1].second.value_or("default");
    }
  }
}

// Whether its data is one compressed piece or several, the file holds the
// pixels the renderer made, and libpng and pngcheck both read it.
TEST_F(MapCommand, CompressedPiecesDecodeToTheRenderedPixels) {
  const struct {
    std::uint16_t size;
    std::size_t pieces;
  } cases[] = {{200, 1}, {600, 2}, {700, 2}};
  for (const auto& c : cases) {
    const std::size_t pieceRows = PngWriter::pieceRowsFor(c.size);
    ASSERT_EQ((c.size + pieceRows - 1) / pieceRows, c.pieces) << c.size;
    const std::string line = "m out.png -900 -700 1500 " + std::to_string(c.size);
    RunOptions options;
    options.env = {{"TERRAGRAM_THREADS", "3"}};
    const DecodedPng png = map(line, "out.png", options);

    const std::vector<float> xs = sampleCoordinates(-900.0f, 1500.0f, c.size);
    const std::vector<float> ys = sampleCoordinates(-700.0f, 1500.0f, c.size);
    std::vector<std::uint8_t> rendered;
    renderMap(xs, ys, SpiralKind::Logarithmic, MapRenderSettings{},
              [&](const std::uint8_t* pixels, std::size_t rows) {
                rendered.insert(rendered.end(), pixels, pixels + rows * c.size);
              });
    EXPECT_EQ(png.width, c.size);
    EXPECT_TRUE(png.pixels == rendered) << line;
    EXPECT_TRUE(test::pngcheckAccepts(path("out.png"))) << line;
  }
}

// A thread count that is not a positive number keeps the default, and says
// so once; the map is the same.
TEST_F(MapCommand, BadThreadCountIsReportedAndTheDefaultKept) {
  const std::string line = "m out.png -520 -480 1000 64";
  ASSERT_EQ(run({line}).exitStatus, 0);
  const std::string expected = readFile(path("out.png"));
  for (const char* value : {"abc", "0", "-3", "2x", "-0"}) {
    RunOptions options;
    options.env = {{"TERRAGRAM_THREADS", value}};
    std::remove(path("out.png").c_str());
    const RunResult r = run({line, line}, {}, options);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::string warning =
        std::string("terragram: TERRAGRAM_THREADS=") + value + " is not a positive number; using ";
    EXPECT_EQ(r.err.rfind(warning, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("TERRAGRAM_THREADS"), r.err.rfind("TERRAGRAM_THREADS")) << r.err;
    EXPECT_TRUE(readFile(path("out.png")) == expected) << value;
  }
  RunOptions fine;
  fine.env = {{"TERRAGRAM_THREADS", "2"}};
  EXPECT_EQ(run({line}, {}, fine).err.find("TERRAGRAM_THREADS"), std::string::npos);
}

TEST_F(MapCommand, BadOutputNameFailsAtOnceAfterTheNotice) {
  const RunResult r = run({"-q"}, "m2 nodir/o.png 0 0 10 8\n");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "Failed to read input. nodir/o.png: No such file or directory\n\n");
  EXPECT_EQ(r.err, "Using colormap 2\n");
  EXPECT_TRUE(entries().empty());
}

TEST_F(MapCommand, ZeroTileSizeFailsAndLeavesAnExistingFileAlone) {
  {
    std::ofstream(path("keep.png")) << "precious";
  }
  ASSERT_EQ(chmod(path("keep.png").c_str(), 0640), 0);
  for (const char* line : {"m keep.png 0 0 10 0", "m fresh.png 0 0 10 0"}) {
    const RunResult r = run({line});
    EXPECT_NE(r.exitStatus, 0) << line;
    EXPECT_NE(r.err.find("terragram: "), std::string::npos) << r.err;
    EXPECT_FALSE(endsWithTenTimingLines(r.err)) << r.err;
  }
  EXPECT_EQ(readFile(path("keep.png")), "precious");
  struct stat st {};
  ASSERT_EQ(stat(path("keep.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), std::vector<std::string>{"keep.png"});
}

// A write that fails part-way (here the file size limit) leaves the old
// file whole and no temporary file behind, with threads running.
TEST_F(MapCommand, FailedWritePartWayLeavesTheOldFile) {
  {
    std::ofstream(path("keep.png")) << "precious";
  }
  const std::string script = "trap '' XFSZ; ulimit -f 2; exec '" + std::string(terragramBinary()) +
                             "' 'm keep.png -3000 -3000 6000 400'";
  RunOptions options;
  options.workingDirectory = dir_;
  options.env = {{"TERRAGRAM_THREADS", "3"}};
  const RunResult r = runProgram("/bin/sh", {"-c", script}, {}, options);
  EXPECT_NE(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.err.find("keep.png"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(path("keep.png")), "precious");
  EXPECT_EQ(entries(), std::vector<std::string>{"keep.png"});
}

TEST_F(MapCommand, WritesIntoANamedPipe) {
  ASSERT_EQ(run({"m file.png -50 -50 100 48"}).exitStatus, 0);
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  // Opened without blocking, so the test cannot hang if the program never
  // opens the pipe; the reader then stops after a time limit.
  const int fd = open(path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::future<std::string> reader = std::async(std::launch::async, [fd] {
    std::string data;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0) {
      char buffer[65536];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return data;
  });
  const RunResult r = run({"m pipe -50 -50 100 48"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(reader.get() == readFile(path("file.png"))) << "pipe bytes differ from the file's";
  struct stat st {};
  ASSERT_EQ(lstat(path("pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(entries(), (std::vector<std::string>{"file.png", "pipe"}));
}

TEST_F(MapCommand, WriteErrorOnADeviceIsReported) {
  const RunResult r = run({"m /dev/full 0 0 100 64"});
  EXPECT_NE(r.exitStatus, 0);
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_FALSE(endsWithTenTimingLines(r.err));
}

}  // namespace
}  // namespace terragram::e2e
