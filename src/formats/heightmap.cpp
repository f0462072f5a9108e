#include "formats/heightmap.h"

#include <tiffio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "image/png_writer.h"
#include "image/temporary_files.h"
#include "formats/height_codes.h"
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

void putLittle16(unsigned char* out, std::uint16_t v) {
  out[0] = static_cast<unsigned char>(v);
  out[1] = static_cast<unsigned char>(v >> 8);
}

void putLittle32(unsigned char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

// GeoTIFF tags libtiff does not know by itself.
constexpr ttag_t kModelTransformation = 34264;
constexpr ttag_t kGeoKeyDirectory = 34735;
constexpr ttag_t kGeoAsciiParams = 34737;
constexpr ttag_t kGdalMetadata = 42112;
constexpr ttag_t kGdalNodata = 42113;

const TIFFFieldInfo kGeoFields[] = {
    {kModelTransformation, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
     const_cast<char*>("ModelTransformationTag")},
    {kGeoKeyDirectory, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1,
     const_cast<char*>("GeoKeyDirectoryTag")},
    {kGeoAsciiParams, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
     const_cast<char*>("GeoAsciiParamsTag")},
    {kGdalMetadata, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALMetadata")},
    {kGdalNodata, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALNoDataValue")},
};

void quietTiffHandler(const char*, const char*, va_list) {}

// A TIFF is written with seeks, so it goes to a temporary file first and is
// then copied into the sink. The file is listed for removal should a signal
// end the process.
class TiffScratch {
 public:
  TiffScratch() {
    const char* given = std::getenv("TMPDIR");
    const std::string dir = given != nullptr && *given != '\0' ? given : "/tmp";
    path_ = dir + "/.tgXXXXXX";
    dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Created and listed with no signal in between: a signal finds either
    // no file or a listed one.
    TerminationSignalsBlocked blocked;
    fd_ = mkstemp(path_.data());
    if (fd_ < 0) {
      const int error = errno;
      if (dirFd_ >= 0) ::close(dirFd_);
      throw std::runtime_error(dir + ": " + std::strerror(error));
    }
    if (dirFd_ >= 0) {
      name_ = path_.substr(dir.size() + 1);
      handle_ = listTemporary(dirFd_, name_.c_str());
    }
  }
  ~TiffScratch() {
    // Removed before it is unlisted: a signal in between finds it gone.
    ::unlink(path_.c_str());
    if (handle_ >= 0) unlistTemporary(handle_);
    if (fd_ >= 0) ::close(fd_);
    if (dirFd_ >= 0) ::close(dirFd_);
  }
  TiffScratch(const TiffScratch&) = delete;
  TiffScratch& operator=(const TiffScratch&) = delete;
  const std::string& path() const { return path_; }

  void copyTo(ByteSink& sink) {
    std::vector<unsigned char> buffer(1 << 20);
    if (::lseek(fd_, 0, SEEK_SET) != 0) throw std::runtime_error("cannot read the TIFF back");
    while (true) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0) throw std::runtime_error(std::string("cannot read the TIFF back: ") + std::strerror(errno));
      if (n == 0) break;
      sink.write(buffer.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  std::string path_, name_;
  int fd_ = -1;
  int dirFd_ = -1;
  int handle_ = -1;
};

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

std::string gdalMetadata() {
  return "<GDALMetadata>\n"
         "  <Item name=\"HEIGHT_CODE_MAPPING\">" + heightCodeMapping() + "</Item>\n"
         "  <Item name=\"AXES\">raster columns follow the plane's y, raster rows its x</Item>\n"
         "</GDALMetadata>";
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
  TIFFMergeFieldInfo(t, kGeoFields, sizeof kGeoFields / sizeof kGeoFields[0]);
  const auto size = static_cast<std::uint32_t>(window.size);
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

  // Pixel (column c, row r) is the area around the sample (y, x) =
  // (ymin + c*step, xmin + r*step): its corner lies half a step before.
  const double step = sampleStep(window);
  const double matrix[16] = {step, 0, 0, window.ymin - step / 2,
                             0, step, 0, window.xmin - step / 2,
                             0, 0, 0, 0,
                             0, 0, 0, 1};
  TIFFSetField(t, kModelTransformation, 16, matrix);
  // A local engineering system: user-defined model type, pixels as areas,
  // named by its citation.
  static const char citation[] = "terragram plane, local engineering coordinates|";
  const std::uint16_t keys[] = {1, 1, 0, 3,
                                1024, 0, 1, 32767,  // GTModelTypeGeoKey: user-defined
                                1025, 0, 1, 1,      // GTRasterTypeGeoKey: PixelIsArea
                                1026, static_cast<std::uint16_t>(kGeoAsciiParams),
                                static_cast<std::uint16_t>(sizeof citation - 1), 0};
  TIFFSetField(t, kGeoKeyDirectory, static_cast<std::uint32_t>(sizeof keys / sizeof keys[0]), keys);
  TIFFSetField(t, kGeoAsciiParams, citation);
  TIFFSetField(t, kGdalNodata, "nan");
  const std::string metadata = gdalMetadata();
  TIFFSetField(t, kGdalMetadata, metadata.c_str());
  return tiff;
}

// Writes each band's rows as they come, in the format's own way.
class HeightSink {
 public:
  virtual ~HeightSink() = default;
  virtual void write(const float* heights, std::uint64_t rows) = 0;
  virtual void finish() = 0;
};

class RawSink final : public HeightSink {
 public:
  RawSink(ByteSink& sink, std::uint64_t cols, bool codes) : sink_(sink), cols_(cols), codes_(codes) {}
  void write(const float* heights, std::uint64_t rows) override {
    const std::size_t width = codes_ ? 2 : 4;
    buffer_.resize(cols_ * width);
    for (std::uint64_t r = 0; r < rows; ++r) {
      const float* row = heights + r * cols_;
      unsigned char* out = buffer_.data();
      if (codes_) {
        for (std::uint64_t c = 0; c < cols_; ++c) putLittle16(out + 2 * c, heightCode(row[c]));
      } else {
        for (std::uint64_t c = 0; c < cols_; ++c) putLittle32(out + 4 * c, std::bit_cast<std::uint32_t>(row[c]));
      }
      sink_.write(buffer_.data(), buffer_.size());
    }
  }
  void finish() override { sink_.flush(); }

 private:
  ByteSink& sink_;
  std::uint64_t cols_;
  bool codes_;
  std::vector<unsigned char> buffer_;
};

class Png16Sink final : public HeightSink {
 public:
  Png16Sink(ByteSink& sink, std::uint32_t size)
      : size_(size),
        png_(sink, size, size,
             PngWriter::TextChunks{{"Software", "terragram"},
                                   {"Description", "terragram heightmap: 16-bit codes of the shaped height"},
                                   {"Height mapping", heightCodeMapping()}}) {}
  void write(const float* heights, std::uint64_t rows) override {
    buffer_.resize(std::size_t{size_} * 2 * rows);
    for (std::size_t i = 0; i < std::size_t{size_} * rows; ++i) {
      const std::uint16_t code = heightCode(heights[i]);
      buffer_[2 * i] = static_cast<unsigned char>(code >> 8);
      buffer_[2 * i + 1] = static_cast<unsigned char>(code);
    }
    png_.writeRows(buffer_.data(), rows);
  }
  void finish() override { png_.finish(); }

 private:
  std::uint32_t size_;
  PngWriter png_;
  std::vector<unsigned char> buffer_;
};

class TiffSink final : public HeightSink {
 public:
  TiffSink(ByteSink& sink, const Window& window)
      : sink_(sink), size_(static_cast<std::uint32_t>(window.size)) {
    const bool big = std::uint64_t{size_} * size_ * 4 > (std::uint64_t{3} << 30);
    tiff_ = openTiff(scratch_.path(), window, big);
    tile_.resize(std::size_t{kTiffTile} * kTiffTile);
  }
  // Rows arrive in whole rows of tiles (the last band may end short).
  void write(const float* heights, std::uint64_t rows) override {
    for (std::uint64_t first = 0; first < rows; first += kTiffTile) {
      const std::uint64_t count = std::min<std::uint64_t>(kTiffTile, rows - first);
      for (std::uint32_t col = 0; col < size_; col += kTiffTile) {
        std::fill(tile_.begin(), tile_.end(), 0.0f);
        const std::uint32_t cols = std::min(kTiffTile, size_ - col);
        for (std::uint64_t r = 0; r < count; ++r) {
          std::memcpy(&tile_[r * kTiffTile], heights + (first + r) * size_ + col,
                      cols * sizeof(float));
        }
        if (TIFFWriteTile(tiff_.get(), tile_.data(), col, row_, 0, 0) < 0) {
          throw std::runtime_error("cannot write a TIFF tile");
        }
      }
      row_ += static_cast<std::uint32_t>(count);
    }
  }
  void finish() override {
    if (TIFFFlush(tiff_.get()) != 1) throw std::runtime_error("cannot finish the TIFF");
    tiff_.reset();
    scratch_.copyTo(sink_);
    sink_.flush();
  }

 private:
  ByteSink& sink_;
  std::uint32_t size_;
  TiffScratch scratch_;
  std::unique_ptr<TIFF, TiffCloser> tiff_;
  std::vector<float> tile_;
  std::uint32_t row_ = 0;
};

}  // namespace

const char* heightFormatName(HeightFormat format) {
  switch (format) {
    case HeightFormat::Png16: return "png16";
    case HeightFormat::R16: return "r16";
    case HeightFormat::F32: return "f32";
    case HeightFormat::Tiff: return "tiff";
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

std::string heightCodeMapping() {
  return "height = code / 16 - 2048 (code = round((height + 2048) * 16)); code 32768 "
         "(height 0) also stands for the one sample without a height";
}

RenderTimes renderHeightmap(const Window& window, SpiralKind spiral,
                            HeightFormat format, const RenderContext& context, ByteSink& sink) {
  checkWindow(window);
  if (window.size > kMaxPngSamples) {
    throw std::invalid_argument("window.size: at most " + std::to_string(kMaxPngSamples) +
                                " samples a side");
  }
  const std::uint64_t size = window.size;
  std::unique_ptr<HeightSink> out;
  switch (format) {
    case HeightFormat::Png16:
      out = std::make_unique<Png16Sink>(sink, static_cast<std::uint32_t>(size));
      break;
    case HeightFormat::R16:
    case HeightFormat::F32:
      out = std::make_unique<RawSink>(sink, size, format == HeightFormat::R16);
      break;
    case HeightFormat::Tiff:
      out = std::make_unique<TiffSink>(sink, window);
      break;
  }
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
    out->write(heights.data(), rows);
    times[kWrite] += Clock::now() - writing;
  }
  const Clock::time_point finishing = Clock::now();
  out->finish();
  times[kWrite] += Clock::now() - finishing;
  return times;
}

}  // namespace terragram
