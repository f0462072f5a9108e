#include "image/png_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <png++/png.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../png_inspect.h"
#include "map/palette.h"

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
    if (bytes.size() + size > limit_) throw SinkFull("out.png: No space left on device");
    MemorySink::write(data, size);
  }

 private:
  std::size_t limit_;
};

std::vector<unsigned char> indexPattern(std::uint32_t w, std::uint32_t h) {
  std::vector<unsigned char> rows(std::size_t{w} * h);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<unsigned char>(i * 7 + i / w);
  return rows;
}

std::string writeIndexed(std::uint32_t w, std::uint32_t h, const std::vector<unsigned char>& rows,
                         const png::palette& palette, std::size_t band) {
  MemorySink sink;
  PngWriter writer(sink, w, h, palette);
  for (std::uint32_t y = 0; y < h; y += static_cast<std::uint32_t>(band)) {
    const std::size_t count = std::min<std::size_t>(band, h - y);
    writer.writeRows(rows.data() + std::size_t{y} * w, count);
  }
  writer.finish();
  EXPECT_FALSE(sink.committed);  // committing is the owner's call
  EXPECT_GE(sink.flushes, 1);
  return sink.bytes;
}

TEST(PngWriter, IndexedImageChunksHeaderPaletteAndPixels) {
  const std::uint32_t w = 37, h = 23;
  const auto rows = indexPattern(w, h);
  const png::palette palette = genColorMap(15);
  const std::string bytes = writeIndexed(w, h, rows, palette, 5);

  const auto chunks = pngChunks(bytes);
  EXPECT_EQ(chunkLayout(chunks), "IHDR PLTE IDAT IEND");
  for (const auto& c : chunks) EXPECT_TRUE(c.crc_ok) << c.type;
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
// png++'s whole-image writer produces with the library's defaults.
TEST(PngWriter, BandsDoNotChangeTheBytesAndMatchPngxx) {
  const std::uint32_t w = 64, h = 50;
  const auto rows = indexPattern(w, h);
  const png::palette palette = genColorMap(Natural);
  const std::string whole = writeIndexed(w, h, rows, palette, h);
  for (std::size_t band : {1, 3, 16, 49}) {
    EXPECT_EQ(writeIndexed(w, h, rows, palette, band), whole) << "band " << band;
  }

  png::image<png::index_pixel> image(w, h);
  image.set_palette(palette);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) image[y][x] = png::index_pixel(rows[y * w + x]);
  }
  std::ostringstream stream;
  image.write_stream(stream);
  EXPECT_TRUE(stream.str() == whole);
}

TEST(PngWriter, RgbImage) {
  const std::uint32_t w = 256, h = 16;
  std::vector<unsigned char> rows(w * h * 3);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<unsigned char>(i ^ (i >> 8));
  MemorySink sink;
  PngWriter writer(sink, w, h);
  EXPECT_EQ(writer.rowBytes(), w * 3);
  writer.writeRows(rows.data(), 10);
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
  EXPECT_TRUE(stream.str() == sink.bytes);
}

TEST(PngWriter, ZeroSizeRaisesLibpngsErrorQuietly) {
  const png::palette palette = genColorMap(Greyscale);
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{0, 0}, {0, 5}, {5, 0}};
  for (const auto& [w, h] : sizes) {
    MemorySink sink;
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
  const std::size_t full = writeIndexed(w, h, rows, palette, h).size();
  for (std::size_t limit : {std::size_t{0}, std::size_t{40}, full / 2, full - 5}) {
    LimitedSink sink(limit);
    try {
      PngWriter writer(sink, w, h, palette);
      writer.writeRows(rows.data(), h);
      writer.finish();
      ADD_FAILURE() << "limit " << limit << " not reported";
    } catch (const SinkFull& e) {
      EXPECT_STREQ(e.what(), "out.png: No space left on device");
    }
  }
}

TEST(PngWriter, MisuseIsALogicError) {
  const auto rows = indexPattern(4, 4);
  MemorySink sink;
  PngWriter writer(sink, 4, 4, genColorMap(Greyscale));
  writer.writeRows(rows.data(), 3);
  EXPECT_THROW(writer.writeRows(rows.data(), 2), std::logic_error);
  EXPECT_THROW(writer.finish(), std::logic_error);
  writer.writeRows(rows.data(), 1);
  writer.finish();
  EXPECT_THROW(writer.writeRows(rows.data(), 1), std::logic_error);
  EXPECT_TRUE(decodePng(sink.bytes).ok);

  LimitedSink failing(1000);  // the header fits, the rows do not
  PngWriter broken(failing, 64, 64, genColorMap(Greyscale));
  const auto big = indexPattern(64, 64);
  EXPECT_THROW(broken.writeRows(big.data(), 64), SinkFull);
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
    threads.emplace_back([&] { result = writeIndexed(w, h, rows, palette, 7); });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_TRUE(result == expected);
}

TEST(PngWriter, PngcheckAcceptsTheFiles) {
  char dir_template[] = "/tmp/terragram-png-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const auto rows = indexPattern(31, 9);
  const std::string indexed = writeIndexed(31, 9, rows, genColorMap(Weird), 4);
  MemorySink rgb;
  PngWriter writer(rgb, 3, 3);
  const std::vector<unsigned char> pixels(27, 200);
  writer.writeRows(pixels.data(), 3);
  writer.finish();
  for (const auto& [name, bytes] : {std::pair{"indexed.png", indexed}, {"rgb.png", rgb.bytes}}) {
    const std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    EXPECT_TRUE(test::pngcheckAccepts(path)) << name;
    std::remove(path.c_str());
  }
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace terragram
