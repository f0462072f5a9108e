#include "formats/heightmap.h"

#include <ImfChannelList.h>
#include <ImfCompression.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <tiffio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "image/png_writer.h"
#include "image/temporary_files.h"
#include "run/interruption.h"
#include "run/worker_pool.h"

namespace terragram {
namespace {

using Clock = std::chrono::steady_clock;

// TIFF tiles are square, this many samples a side; bands are whole rows of tiles.
constexpr std::uint32_t kTiffTile = 256;

// Rows per band: about 16 MiB of heights, whole TIFF tile rows, at least one row.
std::uint64_t bandRowsFor(std::uint64_t size) {
  const std::uint64_t rows = std::max<std::uint64_t>(1, (std::uint64_t{1} << 22) / size);
  return std::max<std::uint64_t>(kTiffTile, rows / kTiffTile * kTiffTile);
}

// The window's sample spacing, as the engine lays it.
double sampleStep(const Window& window) {
  const float max = window.xmin + window.width;
  return static_cast<double>((max - window.xmin) / static_cast<float>(window.size));
}

void putLittle32(unsigned char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

// GeoTIFF tags libtiff does not know by itself.
constexpr ttag_t kModelPixelScale = 33550;
constexpr ttag_t kModelTiepoint = 33922;
constexpr ttag_t kGeoKeyDirectory = 34735;
constexpr ttag_t kGeoAsciiParams = 34737;
constexpr ttag_t kGdalMetadata = 42112;
constexpr ttag_t kGdalNodata = 42113;

const TIFFFieldInfo kGeoFields[] = {
    {kModelPixelScale, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
     const_cast<char*>("ModelPixelScaleTag")},
    {kModelTiepoint, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
     const_cast<char*>("ModelTiepointTag")},
    {kGeoKeyDirectory, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1,
     const_cast<char*>("GeoKeyDirectoryTag")},
    {kGeoAsciiParams, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
     const_cast<char*>("GeoAsciiParamsTag")},
    {kGdalMetadata, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALMetadata")},
    {kGdalNodata, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALNoDataValue")},
};

void quietTiffHandler(const char*, const char*, va_list) {}

// A TIFF or an EXR is written with seeks, so it goes to a temporary file
// in $TMPDIR (or /tmp) first and is then copied into the sink.
class ScratchFile {
 public:
  ScratchFile() : file_(scratchDirectory(), 0600, scratchDirectory()) {}
  const std::string& path() const { return file_.path(); }

  void copyTo(ByteSink& sink) {
    std::vector<unsigned char> buffer(1 << 20);
    if (::lseek(file_.fd(), 0, SEEK_SET) != 0) throw std::runtime_error("cannot read the file back");
    while (true) {
      const ssize_t n = ::read(file_.fd(), buffer.data(), buffer.size());
      if (n < 0) throw std::runtime_error(std::string("cannot read the file back: ") + std::strerror(errno));
      if (n == 0) break;
      sink.write(buffer.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  static std::string scratchDirectory() {
    const char* given = std::getenv("TMPDIR");
    return given != nullptr && *given != '\0' ? given : "/tmp";
  }

  TemporaryFile file_;
};

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

// The plane seen from above as the map's PNG shows it: columns follow the
// plane's y to the right, rows its x downwards. A GIS puts north up, so
// the GeoTIFF's easting is y and its northing -x: a turn of the plane, not a
// mirror, so that the spiral turns as in the PNG.
std::string gdalMetadata() {
  return "<GDALMetadata>\n"
         "  <Item name=\"HEIGHT_CODE_MAPPING\">" + heightCodeMapping() + "</Item>\n"
         "  <Item name=\"AXES\">easting = the plane's y (raster columns), northing = minus the "
         "plane's x (raster rows run along x)</Item>\n"
         "  <Item name=\"LENGTH_UNIT\">the plane's unit, with no size in metres</Item>\n"
         "</GDALMetadata>";
}

// What every image of the file has, the full one and its overviews. (Each
// new image forgets the tags merged for the one before.)
void setImageFields(TIFF* t, std::uint32_t size, bool reduced) {
  TIFFMergeFieldInfo(t, kGeoFields, sizeof kGeoFields / sizeof kGeoFields[0]);
  if (reduced) TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, size);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, size);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT);
  TIFFSetField(t, TIFFTAG_TILEWIDTH, kTiffTile);
  TIFFSetField(t, TIFFTAG_TILELENGTH, kTiffTile);
  TIFFSetField(t, kGdalNodata, "nan");
}

std::unique_ptr<TIFF, TiffCloser> openTiff(const std::string& path, const Window& window,
                                           bool big) {
  static const bool registered = [] {
    TIFFSetWarningHandler(&quietTiffHandler);
    return true;
  }();
  (void)registered;
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), big ? "w8" : "w"));
  if (!tiff) throw std::runtime_error(path + ": cannot write a TIFF");
  TIFF* t = tiff.get();
  setImageFields(t, static_cast<std::uint32_t>(window.size), false);

  // North up: pixel (column c, row r) is the area around the sample (y, x) =
  // (ymin + c*step, xmin + r*step), at easting y and northing -x. The raster's
  // top-left corner lies half a step before the first sample on both axes.
  const double step = sampleStep(window);
  const double scale[3] = {step, step, 0};
  const double tiepoint[6] = {0, 0, 0, window.ymin - step / 2, step / 2 - window.xmin, 0};
  TIFFSetField(t, kModelPixelScale, 3, scale);
  TIFFSetField(t, kModelTiepoint, 6, tiepoint);
  // A local engineering system: user-defined model type, pixels as areas,
  // a user-defined linear unit (the plane's has no size in metres), named
  // with its axes and unit by its citation.
  static const char citation[] =
      "terragram plane (easting y, northing -x; unit: plane unit, not metres)|";
  const std::uint16_t keys[] = {1, 1, 0, 4,
                                1024, 0, 1, 32767,  // GTModelTypeGeoKey: user-defined
                                1025, 0, 1, 1,      // GTRasterTypeGeoKey: PixelIsArea
                                1026, static_cast<std::uint16_t>(kGeoAsciiParams),
                                static_cast<std::uint16_t>(sizeof citation - 1), 0,
                                3076, 0, 1, 32767};  // ProjLinearUnitsGeoKey: user-defined
  TIFFSetField(t, kGeoKeyDirectory, static_cast<std::uint32_t>(sizeof keys / sizeof keys[0]), keys);
  TIFFSetField(t, kGeoAsciiParams, citation);
  const std::string metadata = gdalMetadata();
  TIFFSetField(t, kGdalMetadata, metadata.c_str());
  return tiff;
}

// Overviews go down to a single tile, for images of more than this many
// samples a side.
constexpr std::uint32_t kOverviewsAbove = 1024;

// The overview sample over a block of up to 2 x 2 samples: the mean of the
// ones with a height, NaN if none has one.
float blockMean(const float* const* rows, std::size_t rowCount, std::size_t col,
                std::size_t colCount) {
  float sum = 0;
  int count = 0;
  for (std::size_t r = 0; r < rowCount; ++r) {
    for (std::size_t c = col; c < col + colCount; ++c) {
      if (!std::isnan(rows[r][c])) {
        sum += rows[r][c];
        ++count;
      }
    }
  }
  return count == 0 ? std::nanf("") : sum / static_cast<float>(count);
}

// Writes each band's rows as they come, in the format's own way.
class HeightSink {
 public:
  virtual ~HeightSink() = default;
  virtual void write(const float* heights, std::uint64_t rows) = 0;
  virtual void finish() = 0;
};

// The codes of a band's rows, the first of which is row `firstRow` of the
// window, into big-endian (PNG) or little-endian (raw) pairs of bytes.
void encodeCodes(const HeightCoder& coder, const float* heights, std::uint64_t rows,
                 std::uint64_t cols, std::uint64_t firstRow, bool bigEndian, unsigned char* out) {
  for (std::uint64_t i = 0; i < rows * cols; ++i) {
    const std::optional<std::uint16_t> code = coder.code(heights[i]);
    if (!code) throw HeightOutOfRange(firstRow + i / cols, i % cols, heights[i]);
    const auto high = static_cast<unsigned char>(*code >> 8);
    const auto low = static_cast<unsigned char>(*code);
    out[2 * i] = bigEndian ? high : low;
    out[2 * i + 1] = bigEndian ? low : high;
  }
}

class RawSink final : public HeightSink {
 public:
  RawSink(ByteSink& sink, std::uint64_t cols, std::optional<HeightCoder> coder)
      : sink_(sink), cols_(cols), coder_(std::move(coder)) {}
  void write(const float* heights, std::uint64_t rows) override {
    if (coder_) {
      buffer_.resize(cols_ * 2 * rows);
      encodeCodes(*coder_, heights, rows, cols_, row_, false, buffer_.data());
      sink_.write(buffer_.data(), buffer_.size());
    } else {
      buffer_.resize(cols_ * 4);
      for (std::uint64_t r = 0; r < rows; ++r) {
        const float* row = heights + r * cols_;
        for (std::uint64_t c = 0; c < cols_; ++c) {
          putLittle32(buffer_.data() + 4 * c, std::bit_cast<std::uint32_t>(row[c]));
        }
        sink_.write(buffer_.data(), buffer_.size());
      }
    }
    row_ += rows;
  }
  void finish() override { sink_.flush(); }

 private:
  ByteSink& sink_;
  std::uint64_t cols_;
  std::optional<HeightCoder> coder_;  // codes (r16) or floats (f32)
  std::vector<unsigned char> buffer_;
  std::uint64_t row_ = 0;
};

class Png16Sink final : public HeightSink {
 public:
  Png16Sink(ByteSink& sink, std::uint32_t size, const HeightCoder& coder)
      : size_(size),
        coder_(coder),
        png_(sink, size, size,
             PngWriter::TextChunks{{"Software", "terragram"},
                                   {"Description", "terragram heightmap: 16-bit codes of the shaped height"},
                                   {"Height mapping", coder.mapping()}}) {}
  void write(const float* heights, std::uint64_t rows) override {
    buffer_.resize(std::size_t{size_} * 2 * rows);
    encodeCodes(coder_, heights, rows, size_, row_, true, buffer_.data());
    png_.writeRows(buffer_.data(), rows);
    row_ += rows;
  }
  void finish() override { png_.finish(); }

 private:
  std::uint32_t size_;
  HeightCoder coder_;
  PngWriter png_;
  std::vector<unsigned char> buffer_;
  std::uint64_t row_ = 0;
};

class TiffSink final : public HeightSink {
 public:
  TiffSink(ByteSink& sink, const Window& window)
      : sink_(sink), size_(static_cast<std::uint32_t>(window.size)) {
    // The overviews add at most a third.
    const bool big = std::uint64_t{size_} * size_ * 4 * 4 / 3 > (std::uint64_t{3} << 30);
    tiff_ = openTiff(scratch_.path(), window, big);
    tile_.resize(std::size_t{kTiffTile} * kTiffTile);
  }
  // Rows arrive in whole rows of tiles (the last band may end short).
  void write(const float* heights, std::uint64_t rows) override {
    writeTileRows(heights, rows, size_);
  }
  void finish() override {
    if (size_ > kOverviewsAbove) writeOverviews();
    if (TIFFFlush(tiff_.get()) != 1) throw std::runtime_error("cannot finish the TIFF");
    tiff_.reset();
    scratch_.copyTo(sink_);
    sink_.flush();
  }

 private:
  // Rows of `width` samples from row_ on, whole rows of tiles but the last.
  void writeTileRows(const float* heights, std::uint64_t rows, std::uint32_t width) {
    for (std::uint64_t first = 0; first < rows; first += kTiffTile) {
      const std::uint64_t count = std::min<std::uint64_t>(kTiffTile, rows - first);
      for (std::uint32_t col = 0; col < width; col += kTiffTile) {
        std::fill(tile_.begin(), tile_.end(), 0.0f);
        const std::uint32_t cols = std::min(kTiffTile, width - col);
        for (std::uint64_t r = 0; r < count; ++r) {
          std::memcpy(&tile_[r * kTiffTile], heights + (first + r) * width + col,
                      cols * sizeof(float));
        }
        if (TIFFWriteTile(tiff_.get(), tile_.data(), col, row_, 0, 0) < 0) {
          throw std::runtime_error("cannot write a TIFF tile");
        }
      }
      row_ += static_cast<std::uint32_t>(count);
    }
  }

  // Each overview halves the one before (rounding up), down to a single
  // tile: reduced-resolution images after the full one, read back from the
  // file a tile row at a time, so memory stays at a few rows of tiles.
  void writeOverviews() {
    std::uint32_t from = size_;
    for (tdir_t level = 0; from > kTiffTile; ++level) {
      if (TIFFWriteDirectory(tiff_.get()) != 1) throw std::runtime_error("cannot write the TIFF");
      const std::uint32_t to = (from + 1) / 2;
      // Read, not mapped: the mapping of a file of gigabytes would count
      // in the process's memory as it is read.
      std::unique_ptr<TIFF, TiffCloser> reader(TIFFOpen(scratch_.path().c_str(), "rm"));
      if (!reader || TIFFSetDirectory(reader.get(), level) != 1) {
        throw std::runtime_error("cannot read the TIFF back");
      }
      setImageFields(tiff_.get(), to, true);
      row_ = 0;
      std::vector<float> in(std::size_t{kTiffTile} * from);
      std::vector<float> out(std::size_t{kTiffTile} / 2 * to);
      for (std::uint32_t row = 0; row < from; row += kTiffTile) {
        const std::uint32_t rows = std::min(kTiffTile, from - row);
        for (std::uint32_t col = 0; col < from; col += kTiffTile) {
          if (TIFFReadTile(reader.get(), tile_.data(), col, row, 0, 0) < 0) {
            throw std::runtime_error("cannot read the TIFF back");
          }
          const std::uint32_t cols = std::min(kTiffTile, from - col);
          for (std::uint32_t r = 0; r < rows; ++r) {
            std::memcpy(&in[std::size_t{r} * from + col], &tile_[std::size_t{r} * kTiffTile],
                        cols * sizeof(float));
          }
        }
        const std::uint32_t outRows = (rows + 1) / 2;
        for (std::uint32_t r = 0; r < outRows; ++r) {
          const float* pair[2] = {&in[std::size_t{2 * r} * from],
                                  &in[std::size_t{std::min(2 * r + 1, rows - 1)} * from]};
          const std::size_t pairRows = 2 * r + 1 < rows ? 2 : 1;
          for (std::uint32_t c = 0; c < to; ++c) {
            out[std::size_t{r} * to + c] =
                blockMean(pair, pairRows, std::size_t{2} * c, 2 * c + 1 < from ? 2 : 1);
          }
        }
        // Two input tile rows make one output tile row; the tile buffer
        // holds the half that arrived first.
        halves_.insert(halves_.end(), out.begin(), out.begin() + std::size_t{outRows} * to);
        if (halves_.size() == std::size_t{kTiffTile} * to || row + rows == from) {
          writeTileRows(halves_.data(), halves_.size() / to, to);
          halves_.clear();
        }
      }
      from = to;
    }
  }

  ByteSink& sink_;
  std::uint32_t size_;
  ScratchFile scratch_;
  std::unique_ptr<TIFF, TiffCloser> tiff_;
  std::vector<float> tile_;
  std::vector<float> halves_;
  std::uint32_t row_ = 0;
};

class ExrSink final : public HeightSink {
 public:
  ExrSink(ByteSink& sink, std::uint32_t size) : sink_(sink), size_(size) {
    Imf::Header header(static_cast<int>(size), static_cast<int>(size));
    header.compression() = Imf::ZIP_COMPRESSION;
    header.lineOrder() = Imf::INCREASING_Y;
    header.channels().insert("Y", Imf::Channel(Imf::FLOAT));
    file_ = std::make_unique<Imf::OutputFile>(scratch_.path().c_str(), header);
  }
  void write(const float* heights, std::uint64_t rows) override {
    // The slice's origin is where row 0 would be, so that this band's
    // first row lands on the file's current scan line.
    const std::size_t rowBytes = std::size_t{size_} * sizeof(float);
    const std::uintptr_t origin = reinterpret_cast<std::uintptr_t>(heights) - row_ * rowBytes;
    Imf::FrameBuffer frame;
    frame.insert("Y", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(origin), sizeof(float), rowBytes));
    file_->setFrameBuffer(frame);
    file_->writePixels(static_cast<int>(rows));
    row_ += rows;
  }
  void finish() override {
    file_.reset();
    scratch_.copyTo(sink_);
    sink_.flush();
  }

 private:
  ByteSink& sink_;
  std::uint32_t size_;
  ScratchFile scratch_;
  std::unique_ptr<Imf::OutputFile> file_;
  std::uint64_t row_ = 0;
};

void checkHeightmapWindow(const Window& window) {
  checkWindow(window);
  if (window.size > kMaxPngSamples) {
    throw std::invalid_argument("window.size: at most " + std::to_string(kMaxPngSamples) +
                                " samples a side");
  }
}

// Renders the window band by band, handing each band's heights (whole
// rows) to `each`.
template <class Each>
RenderTimes forEachBand(const Window& window, SpiralKind spiral, const RenderContext& context,
                        Each each) {
  checkHeightmapWindow(window);
  const std::uint64_t size = window.size;
  // One pool for every band, the caller's if it gave one.
  std::unique_ptr<WorkerPool> ownPool;
  RenderContext bands = context;
  if (bands.runner == nullptr) {
    ownPool = std::make_unique<WorkerPool>(context.threads);
    bands.runner = ownPool.get();
  }
  const std::uint64_t bandRows = std::min(size, bandRowsFor(size));
  std::vector<float> heights(bandRows * size);
  RenderTimes times{};
  constexpr auto kWrite = static_cast<std::size_t>(MapStage::Write);
  for (std::uint64_t row = 0; row < size; row += bandRows) {
    throwIfCancelled(context.cancel);
    const std::uint64_t rows = std::min(bandRows, size - row);
    const RenderTimes band =
        renderHeights(window, Region{row, 0, rows, size}, spiral, bands, heights.data());
    for (std::size_t i = 0; i < kMapStages; ++i) times[i] += band[i];
    const Clock::time_point writing = Clock::now();
    each(heights.data(), rows * size);
    times[kWrite] += Clock::now() - writing;
  }
  return times;
}

void includeInStats(HeightStats& stats, const float* heights, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (std::isnan(heights[i])) continue;
    stats.lowest = std::min(stats.lowest, heights[i]);
    stats.highest = std::max(stats.highest, heights[i]);
  }
}

constexpr HeightStats kNoHeights{std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity()};

}  // namespace

const char* heightFormatName(HeightFormat format) {
  switch (format) {
    case HeightFormat::Png16: return "png16";
    case HeightFormat::R16: return "r16";
    case HeightFormat::F32: return "f32";
    case HeightFormat::Tiff: return "tiff";
    case HeightFormat::Exr: return "exr";
  }
  return "?";
}

Window sharedEdgesWindow(float xmin, float ymin, float width, std::uint64_t size) {
  if (size < 2) throw std::invalid_argument("size: shared edges need at least 2 samples");
  // One step more than the window's: the engine's window of `size` samples
  // whose spacing is width / (size - 1).
  const double wider = static_cast<double>(width) * static_cast<double>(size) /
                       static_cast<double>(size - 1);
  return Window{xmin, ymin, static_cast<float>(wider), size};
}

std::string heightCodeMapping() { return HeightCoder().mapping(); }

HeightOutOfRange::HeightOutOfRange(std::uint64_t row, std::uint64_t column, float height)
    : std::runtime_error("the sample at row " + std::to_string(row) + ", column " +
                         std::to_string(column) + " has the height " + heightText(height) +
                         ", outside the range"),
      row(row),
      column(column),
      height(height) {}

RenderTimes renderHeightmap(const Window& window, SpiralKind spiral,
                            HeightFormat format, const RenderContext& context, ByteSink& sink,
                            const HeightmapOptions& options) {
  if (options.range && format != HeightFormat::Png16 && format != HeightFormat::R16) {
    throw std::invalid_argument("a height range applies to png16 and r16 only");
  }
  checkHeightmapWindow(window);
  const HeightCoder coder = options.range ? HeightCoder(*options.range) : HeightCoder();
  const auto size = static_cast<std::uint32_t>(window.size);
  std::unique_ptr<HeightSink> out;
  switch (format) {
    case HeightFormat::Png16: out = std::make_unique<Png16Sink>(sink, size, coder); break;
    case HeightFormat::R16: out = std::make_unique<RawSink>(sink, size, coder); break;
    case HeightFormat::F32: out = std::make_unique<RawSink>(sink, size, std::nullopt); break;
    case HeightFormat::Tiff: out = std::make_unique<TiffSink>(sink, window); break;
    case HeightFormat::Exr: out = std::make_unique<ExrSink>(sink, size); break;
  }
  HeightStats stats = kNoHeights;
  RenderTimes times = forEachBand(window, spiral, context, [&](const float* heights, std::uint64_t count) {
    if (options.stats != nullptr) includeInStats(stats, heights, count);
    out->write(heights, count / size);
  });
  const Clock::time_point finishing = Clock::now();
  out->finish();
  times[static_cast<std::size_t>(MapStage::Write)] += Clock::now() - finishing;
  if (options.stats != nullptr) *options.stats = stats;
  return times;
}

HeightStats windowHeightStats(const Window& window, SpiralKind spiral,
                              const RenderContext& context) {
  HeightStats stats = kNoHeights;
  forEachBand(window, spiral, context, [&](const float* heights, std::uint64_t count) {
    includeInStats(stats, heights, count);
  });
  return stats;
}

}  // namespace terragram
