/*
 * Encodes small images with PngWriter into memory and checks the bytes from several sides: decoded
 * pixels, chunk layout, the pngcheck tool, and equality with files made by libpng or png++
 * directly. Most of the indexed cases go through writeIndexed, which varies three things
 * independently: the rows handed over per call, the job runner, and the rows per compressed piece.
 * Bands and threads must never change the bytes, while cutting into pieces may. The sinks here
 * also record flushes and commits or fail on purpose, which shows how errors and misuse come out.
 */
#include "image/png_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <png++/png.hpp>
#include <zlib.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../png_inspect.h"
#include "image/zlib_pieces.h"
#include "map/palette.h"
#include "run/worker_pool.h"

namespace terragram {
namespace {

using test::chunkLayout;
using test::decodePng;
using test::pngChunks;

class MemorySink : public ByteSink {
 public:
  void write(const unsigned char* data, std::size_t size) override {
    bytes.append(reinterpret_cast<const char*>(data), size);
  }
  void flush() override { ++flushes; }
  void commit() override { committed = true; }
  std::string bytes;
  int flushes = 0;
  bool committed = false;
};

// Fails with its own exception type once more than `limit` bytes arrive.
struct SinkFull : std::runtime_error {
  using std::runtime_error::runtime_error;
};
class LimitedSink : public MemorySink {
 public:
  explicit LimitedSink(std::size_t limit) : limit_(limit) {}
  void write(const unsigned char* data, std::size_t size) override {
    // The test comes before the append, so a refused write leaves bytes as it was; a total of
    // exactly limit_ still fits.
    if (bytes.size() + size > limit_) throw SinkFull("out.png: No space left on device");
    MemorySink::write(data, size);
  }

 private:
  std::size_t limit_;
};

std::vector<unsigned char> indexPattern(std::uint32_t w, std::uint32_t h) {
  std::vector<unsigned char> rows(std::size_t{w} * h);
  // The value wraps at 256, and i / w adds the row number, so rows differ even where 7 * w is a
  // multiple of 256. With w = 4, index 5 gives 35 + 1 = 36.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<unsigned char>(i * 7 + i / w);
  return rows;
}

std::string writeIndexed(std::uint32_t w, std::uint32_t h, const std::vector<unsigned char>& rows,
                         const png::palette& palette, std::size_t band,
                         JobRunner* runner = nullptr, std::size_t pieceRows = 0) {
  MemorySink sink;
  PngWriter writer(sink, w, h, palette, runner, pieceRows);
  // Hands over band rows per call, with a shorter last call if needed: 23 rows in bands of 5 go as
  // 5, 5, 5, 5 and 3. A band of 0 would never advance, so it must be at least 1.
  for (std::uint32_t y = 0; y < h; y += static_cast<std::uint32_t>(band)) {
    const std::size_t count = std::min<std::size_t>(band, h - y);
    writer.writeRows(rows.data() + std::size_t{y} * w, count);
  }
  writer.finish();
  EXPECT_FALSE(sink.committed);  // committing is the owner's call
  EXPECT_GE(sink.flushes, 1);
  return sink.bytes;
}

// pngcheck's verdict on the bytes, through a scratch file.
bool pngcheckAcceptsBytes(const std::string& bytes) {
  char dir_template[] = "/tmp/terragram-png-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return false;
  const std::string path = std::string(dir_template) + "/image.png";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  const bool written = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closing comes before the check, because pngcheck reads the file by name and bytes still
  // buffered in f would be missing. The file must then be removed before rmdir, which takes only
  // empty directories.
  if (f != nullptr) std::fclose(f);
  const bool accepted = written && test::pngcheckAccepts(path);
  std::remove(path.c_str());
  rmdir(dir_template);
  return accepted;
}

// What libpng writes for an indexed image told to use the Paeth filter and
// zlib's Z_RLE strategy, as the writer does; otherwise libpng's defaults.
std::string libpngFile(std::uint32_t w, std::uint32_t h, const std::vector<unsigned char>& rows,
                       const png::palette& palette) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng failed";
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, std::size_t size) {
        // A lambda passed to the C library cannot capture, so the output string travels as
        // libpng's io pointer and is fetched back here.
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), size);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  std::vector<png_color> colours;
  for (const png::color& c : palette) colours.push_back(png_color{c.red, c.green, c.blue});
  png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
  // Has to be asked for: left to itself, libpng does not filter palette images. This and the
  // strategy must match what PngWriter uses, or the byte comparisons fail.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
  png_set_compression_strategy(png, Z_RLE);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < h; ++y) {
    png_write_row(png, const_cast<png_bytep>(rows.data() + std::size_t{y} * w));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The filter type byte of every row of a one-IDAT-stream image.
std::vector<int> rowFilters(const std::string& file, std::uint32_t w, std::uint32_t h) {
  std::string data;
  for (const auto& chunk : pngChunks(file)) {
    // The IDAT chunks are slices of one zlib stream and inflate only when joined in file order.
    if (chunk.type == "IDAT") data.append(chunk.data.begin(), chunk.data.end());
  }
  // Each row is stored as one filter byte followed by w index bytes, so row y starts at y * (w +
  // 1). The inflated size must match exactly; a 1x9 image gives 18 bytes.
  std::vector<unsigned char> raw(std::size_t{w + 1} * h);
  uLongf size = raw.size();
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size()) !=
          Z_OK ||
      size != raw.size()) {
    ADD_FAILURE() << "the image data does not inflate to " << raw.size() << " bytes";
    return {};
  }
  std::vector<int> filters;
  for (std::uint32_t y = 0; y < h; ++y) filters.push_back(raw[std::size_t{y} * (w + 1)]);
  return filters;
}

TEST(PngWriter, IndexedImageChunksHeaderPaletteAndPixels) {
  const std::uint32_t w = 37, h = 23;
  const auto rows = indexPattern(w, h);
  const png::palette palette = genColorMap(15);
  const std::string bytes = writeIndexed(w, h, rows, palette, 5);

  const auto chunks = pngChunks(bytes);
  EXPECT_EQ(chunkLayout(chunks), "IHDR PLTE IDAT IEND");
  for (const auto& c : chunks) EXPECT_TRUE(c.crc_ok) << c.type;
  // 256 colours of three bytes each.
  ASSERT_EQ(chunks[1].data.size(), 768u);

  const auto d = decodePng(bytes);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.width, w);
  EXPECT_EQ(d.height, h);
  EXPECT_EQ(d.bit_depth, 8);
  EXPECT_EQ(d.colour_type, PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(d.interlace, PNG_INTERLACE_NONE);
  EXPECT_EQ(d.compression, 0);
  EXPECT_EQ(d.filter, 0);
  ASSERT_EQ(d.palette.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    EXPECT_TRUE(d.palette[i].red == palette[i].red && d.palette[i].green == palette[i].green &&
                d.palette[i].blue == palette[i].blue)
        << i;
  }
  EXPECT_EQ(d.pixels, rows);
}

// However the rows are handed over, the file is the same, and it is the file
// libpng writes with the same filter and strategy.
TEST(PngWriter, BandsDoNotChangeTheBytesAndMatchPngxx) {
  const std::uint32_t w = 64, h = 50;
  const auto rows = indexPattern(w, h);
  const png::palette palette = genColorMap(Natural);
  const std::string whole = writeIndexed(w, h, rows, palette, h);
  // In 50 rows these bands leave last calls of 1, 2, 2 and 1 rows, so both even and uneven splits
  // are covered.
  for (std::size_t band : {1, 3, 16, 49}) {
    EXPECT_EQ(writeIndexed(w, h, rows, palette, band), whole) << "band " << band;
  }

  EXPECT_TRUE(libpngFile(w, h, rows, palette) == whole);
}

// An image of one piece is libpng's file byte for byte, whatever its size:
// the header announces the smallest window that fits the data, as libpng's
// does, the data is cut into libpng's IDAT chunk size, and an image one
// pixel wide or high is left unfiltered, as libpng leaves it.
TEST(PngWriter, OnePieceImagesAreLibpngsBytes) {
  // With the filter byte, 126x128 holds 127 * 128 = 16256 bytes and 127x128 exactly 16384, a power
  // of two where the choice of window size can tip. 300x200 holds 60200 bytes, more than the
  // largest window of 32768.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {1, 1}, {1, 9}, {9, 1}, {5, 5}, {17, 3}, {30, 30}, {64, 64}, {100, 100}, {126, 128},
      {127, 128}, {300, 200}};
  const png::palette palette = genColorMap(Alien);
  WorkerPool pool(3);
  for (const auto& [w, h] : sizes) {
    // Precondition for comparing with libpng: with the default piece size the whole image must fit
    // into one piece, even when a pool is given.
    ASSERT_GE(PngWriter::pieceRowsFor(w), h) << w << "x" << h;
    const auto rows = indexPattern(w, h);
    const std::string expected = libpngFile(w, h, rows, palette);
    EXPECT_TRUE(writeIndexed(w, h, rows, palette, 7) == expected) << w << "x" << h;
    EXPECT_TRUE(writeIndexed(w, h, rows, palette, 7, &pool) == expected) << w << "x" << h;
    const std::vector<int> filters = rowFilters(expected, w, h);
    // Filter type 4 is Paeth and 0 is none.
    EXPECT_EQ(filters, std::vector<int>(h, w > 1 && h > 1 ? 4 : 0)) << w << "x" << h;
  }
}

// Pieces of a few rows: smaller than the window, so that a piece's
// dictionary reaches back over several pieces; a piece boundary inside a
// band of rows and a last piece shorter than the others. Every runner gives
// the same bytes, libpng and pngcheck read them, and they are not the
// single-stream file (the pieces were really cut).
TEST(PngWriter, PiecesJoinIntoOneStreamWhateverTheThreads) {
  struct Case {
    std::uint32_t w, h;
    std::size_t pieceRows, band;
  };
  // Cases are width, height, rows per piece, rows per call. The first cuts 50 rows into 16 pieces
  // of 3 and one of 2, each full piece being 3 * 41 = 123 bytes; the second leaves 8 rows for the
  // last piece, the third 10. In the third, a full piece has 40 * 1001 = 40040 bytes and so
  // exceeds the 32768-byte window on its own.
  const Case cases[] = {{40, 50, 3, 7}, {300, 200, 64, 50}, {1000, 90, 40, 90}, {7, 9, 1, 2}};
  const png::palette palette = genColorMap(Natural);
  WorkerPool pools[] = {WorkerPool(1), WorkerPool(2), WorkerPool(3), WorkerPool(7)};
  for (const Case& c : cases) {
    const std::string where = std::to_string(c.w) + "x" + std::to_string(c.h) + " pieces of " +
                              std::to_string(c.pieceRows);
    const auto rows = indexPattern(c.w, c.h);
    // The run without a runner is the reference that each pool must reproduce, however its threads
    // finish.
    const std::string serial = writeIndexed(c.w, c.h, rows, palette, c.band, nullptr, c.pieceRows);
    for (WorkerPool& pool : pools) {
      EXPECT_TRUE(writeIndexed(c.w, c.h, rows, palette, c.band, &pool, c.pieceRows) == serial)
          << where << " on " << pool.threads() << " threads";
    }
    const auto d = decodePng(serial);
    ASSERT_TRUE(d.ok) << where << ": " << d.error;
    EXPECT_EQ(d.pixels, rows) << where;
    EXPECT_FALSE(serial == libpngFile(c.w, c.h, rows, palette)) << where;
    for (const auto& chunk : pngChunks(serial)) EXPECT_TRUE(chunk.crc_ok) << where;
    EXPECT_TRUE(pngcheckAcceptsBytes(serial)) << where;
  }
}

// Every Paeth predictor choice (left, up, upper left, and their ties) on
// noise, smooth slopes and flat ground, across pieces and bands, decodes to
// the pixels.
TEST(PngWriter, PaethFilteredRowsDecodeToTheirPixels) {
  const png::palette palette = genColorMap(Natural);
  std::uint32_t state = 12345;
  auto noise = [&state] {
    // The multiplication wraps at 32 bits and the top byte is returned. With a fixed starting
    // state the sequence is the same in each run, so a failure can be repeated; captured by
    // reference, it continues from one image to the next.
    state = state * 1664525u + 1013904223u;
    return static_cast<unsigned char>(state >> 24);
  };
  const struct {
    const char* name;
    std::function<unsigned char(std::uint32_t, std::uint32_t)> pixel;
  } patterns[] = {
      {"noise", [&](std::uint32_t, std::uint32_t) { return noise(); }},
      {"slope", [](std::uint32_t x, std::uint32_t y) { return static_cast<unsigned char>((x * 3 + y * 5) / 4); }},
      {"ridges", [](std::uint32_t x, std::uint32_t y) { return static_cast<unsigned char>(x * y % 251); }},
      {"flat", [](std::uint32_t, std::uint32_t) { return static_cast<unsigned char>(77); }},
  };
  WorkerPool pool(3);
  for (const auto& pattern : patterns) {
    // 2x2 is the smallest size that gets the Paeth filter, as images one pixel wide or high stay
    // unfiltered.
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{2, 2}, {33, 70}, {700, 400}}) {
      std::vector<unsigned char> rows(std::size_t{w} * h);
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) rows[std::size_t{y} * w + x] = pattern.pixel(x, y);
      }
      const std::string where = std::string(pattern.name) + " " + std::to_string(w) + "x" +
                                std::to_string(h);
      // Bands of 9 against pieces of 5 put boundaries inside a call: the first 9 rows complete one
      // piece and begin the second.
      const std::string bytes = writeIndexed(w, h, rows, palette, 9, &pool, 5);
      const auto d = decodePng(bytes);
      ASSERT_TRUE(d.ok) << where << ": " << d.error;
      EXPECT_EQ(d.pixels, rows) << where;
      EXPECT_TRUE(pngcheckAcceptsBytes(bytes)) << where;
    }
  }
}

// The joined checksum is the checksum of the whole, for pieces of any size.
TEST(ZlibPieces, JoinedAdlerIsTheWholesAdler) {
  std::vector<unsigned char> data(200000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * i >> 5);
  // The cuts include an empty first part, a single byte, 5552, the longest run zlib sums before it
  // must reduce, 65521, the Adler-32 modulus, and a second part of one byte.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{5552}, std::size_t{65521},
                          std::size_t{199999}}) {
    // The last argument is the length of the second part: the first part's running sum counts once
    // more for each byte that follows it.
    const std::uint32_t joined = adler32Joined(adler32Of(data.data(), cut),
                                               adler32Of(data.data() + cut, data.size() - cut),
                                               data.size() - cut);
    EXPECT_EQ(joined, adler32Of(data.data(), data.size())) << cut;
  }
}

TEST(PngWriter, RgbImage) {
  const std::uint32_t w = 256, h = 16;
  std::vector<unsigned char> rows(w * h * 3);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<unsigned char>(i ^ (i >> 8));
  MemorySink sink;
  PngWriter writer(sink, w, h);
  EXPECT_EQ(writer.rowBytes(), w * 3);
  writer.writeRows(rows.data(), 10);
  // Rows continue where the first call stopped, 10 * 768 = 7680 bytes in.
  writer.writeRows(rows.data() + 10 * w * 3, 6);
  writer.finish();

  EXPECT_EQ(chunkLayout(pngChunks(sink.bytes)), "IHDR IDAT IEND");
  const auto d = decodePng(sink.bytes);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.width, w);
  EXPECT_EQ(d.height, h);
  EXPECT_EQ(d.bit_depth, 8);
  EXPECT_EQ(d.colour_type, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(d.interlace, PNG_INTERLACE_NONE);
  EXPECT_TRUE(d.palette.empty());
  EXPECT_EQ(d.pixels, rows);

  png::image<png::rgb_pixel> image(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const unsigned char* p = &rows[(y * w + x) * 3];
      image[y][x] = png::rgb_pixel(p[0], p[1], p[2]);
    }
  }
  std::ostringstream stream;
  image.write_stream(stream);
  // Without a palette the writer must give the very bytes that png++ writes with its default
  // settings.
  EXPECT_TRUE(stream.str() == sink.bytes);
}

TEST(PngWriter, ZeroSizeRaisesLibpngsErrorQuietly) {
  const png::palette palette = genColorMap(Greyscale);
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{0, 0}, {0, 5}, {5, 0}};
  for (const auto& [w, h] : sizes) {
    MemorySink sink;
    // Capturing begins before the constructor, since libpng's default handlers print to stderr. It
    // has to be ended after either outcome, because gtest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    try {
      PngWriter writer(sink, w, h, palette);
      ADD_FAILURE() << w << "x" << h << " accepted";
    } catch (const png::error& e) {
      EXPECT_STREQ(e.what(), "Invalid IHDR data");
      EXPECT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "libpng warnings leak";
    EXPECT_THROW(PngWriter(sink, w, h), png::error);
  }
}

// The sink's exception comes out unchanged, whether the sink fails during the
// header, the rows or the end.
TEST(PngWriter, SinkFailuresPassThrough) {
  const std::uint32_t w = 300, h = 200;
  const auto rows = indexPattern(w, h);
  const png::palette palette = genColorMap(Natural);
  WorkerPool pool(3);
  for (JobRunner* runner : {static_cast<JobRunner*>(nullptr), static_cast<JobRunner*>(&pool)}) {
    // Pieces of 20 rows, so that several are in flight when the sink fails.
    for (std::size_t pieceRows : {std::size_t{0}, std::size_t{20}}) {
      // The size is measured anew for each combination, as cutting into pieces changes it, and the
      // limits below depend on it.
      const std::size_t full = writeIndexed(w, h, rows, palette, h, runner, pieceRows).size();
      // 0 refuses the first byte. 40 lets the signature and IHDR through, 8 + 25 = 33 bytes, and
      // fails in the palette. full - 5 falls inside the 12-byte IEND chunk, so the error comes out
      // of the end of the file.
      for (std::size_t limit : {std::size_t{0}, std::size_t{40}, full / 2, full - 5}) {
        LimitedSink sink(limit);
        try {
          PngWriter writer(sink, w, h, palette, runner, pieceRows);
          for (std::uint32_t y = 0; y < h; y += 10) writer.writeRows(rows.data() + y * w, 10);
          writer.finish();
          ADD_FAILURE() << "limit " << limit << " not reported";
        } catch (const SinkFull& e) {
          EXPECT_STREQ(e.what(), "out.png: No space left on device");
        }
      }
    }
  }
}

TEST(PngWriter, MisuseIsALogicError) {
  const auto rows = indexPattern(4, 4);
  MemorySink sink;
  PngWriter writer(sink, 4, 4, genColorMap(Greyscale));
  writer.writeRows(rows.data(), 3);
  // 3 + 2 rows exceed the height of 4. The refused call must take none of them, and the early
  // finish must not close the image, since the one missing row is still accepted afterwards and
  // the file decodes.
  EXPECT_THROW(writer.writeRows(rows.data(), 2), std::logic_error);
  EXPECT_THROW(writer.finish(), std::logic_error);
  writer.writeRows(rows.data(), 1);
  writer.finish();
  EXPECT_THROW(writer.writeRows(rows.data(), 1), std::logic_error);
  EXPECT_TRUE(decodePng(sink.bytes).ok);

  // Signature, IHDR and PLTE take 8 + 25 + 780 = 813 bytes.
  LimitedSink failing(1000);  // the header fits, the rows do not
  PngWriter broken(failing, 64, 64, genColorMap(Greyscale));
  const auto big = indexPattern(64, 64);
  EXPECT_THROW(broken.writeRows(big.data(), 64), SinkFull);
  // After a sink failure the writer stays unusable: a further call reports misuse and does not try
  // the sink again.
  EXPECT_THROW(broken.writeRows(big.data(), 1), std::logic_error);
}

// Writers share nothing: several may encode at the same time.
TEST(PngWriter, ConcurrentWritersAreIndependent) {
  const std::uint32_t w = 200, h = 120;
  const auto rows = indexPattern(w, h);
  const png::palette palette = genColorMap(Arctic);
  const std::string expected = writeIndexed(w, h, rows, palette, 7);
  std::string results[4];
  std::vector<std::thread> threads;
  for (auto& result : results) {
    // result refers to a different array element in each round, so no two threads write to the
    // same string, and the strings are read only after the joins.
    threads.emplace_back([&] { result = writeIndexed(w, h, rows, palette, 7); });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_TRUE(result == expected);
}

TEST(PngWriter, PngcheckAcceptsTheFiles) {
  const auto rows = indexPattern(31, 9);
  const std::string indexed = writeIndexed(31, 9, rows, genColorMap(Weird), 4);
  MemorySink rgb;
  PngWriter writer(rgb, 3, 3);
  // Three rows of three RGB pixels, 3 * 3 * 3 = 27 bytes.
  const std::vector<unsigned char> pixels(27, 200);
  writer.writeRows(pixels.data(), 3);
  writer.finish();
  EXPECT_TRUE(pngcheckAcceptsBytes(indexed));
  EXPECT_TRUE(pngcheckAcceptsBytes(rgb.bytes));
}

}  // namespace
}  // namespace terragram
