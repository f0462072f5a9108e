// PngWriter: a streaming PNG encoder. Rows arrive a band at a time and leave
// as compressed bytes through a ByteSink, so an image of any size is written
// without holding it whole.
//
// Files hold the signature, IHDR, PLTE (indexed images only), tEXt (16-bit
// greyscale images that are given text only), IDAT and IEND,
// nothing else. libpng writes the header chunks, and the RGB and greyscale
// images with its defaults. The image data of an indexed image is ours:
// every row is Paeth-filtered (terrain varies smoothly, so the filtered
// bytes are mostly small and repeat) and deflated with run-length matches
// (see zlib_pieces.h), which on maps gives files a third to a half smaller
// than unfiltered data at zlib's default level, several times faster. An
// image one pixel wide or high is not filtered, as libpng does. The data is
// cut into pieces of a fixed number of rows, which depends on the width
// alone; each piece is deflated on its own, on a JobRunner's threads if one
// is given, so the file is the same whatever the number of threads. An
// image of one piece is byte for byte what libpng writes when told to use
// the Paeth filter and zlib's Z_RLE strategy.
//
// A writer has no shared state: several may run at once, each used from one
// thread at a time.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <png++/palette.hpp>
#include <png.h>
#include <string>
#include <utility>
#include <vector>

#include "image/byte_sink.h"
#include "run/job_runner.h"

namespace terragram {

// The most bytes a palette-indexed image of this size can take as a PNG
// written by PngWriter (colour table of 256 entries), however well or badly
// its pixels compress.
std::uint64_t pngBound(std::uint32_t width, std::uint32_t height);

class PngWriter {
 public:
  // Palette-indexed image: colour type 3, bit depth 8, one byte per pixel;
  // every palette entry (1 to 256) goes into PLTE, in order. With a runner,
  // pieces are compressed on its threads while the caller goes on; the
  // runner must outlive the writer's last writeRows call. pieceRows 0 picks
  // the piece size from the width (see pieceRowsFor).
  PngWriter(ByteSink& sink, std::uint32_t width, std::uint32_t height,
            const png::palette& palette, JobRunner* runner = nullptr, std::size_t pieceRows = 0);
  // RGB image: colour type 2, bit depth 8, three bytes per pixel.
  PngWriter(ByteSink& sink, std::uint32_t width, std::uint32_t height);
  // 16-bit greyscale image: colour type 0, bit depth 16, two bytes per
  // pixel, most significant first. Each (keyword, text) pair becomes a tEXt
  // chunk before the image data.
  using TextChunks = std::vector<std::pair<std::string, std::string>>;
  PngWriter(ByteSink& sink, std::uint32_t width, std::uint32_t height, const TextChunks& text);
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // The constructors write the signature and the header chunks. A header
  // that libpng rejects (zero width or height) raises png::error with
  // libpng's message; a failing sink raises the sink's own exception. The
  // same holds for writeRows and finish.

  std::size_t rowBytes() const { return row_bytes_; }
  std::uint32_t rowsWritten() const { return rows_written_; }

  // Rows per compressed piece of an indexed image of this width: about
  // 256 KiB of image data, at least one row.
  static std::size_t pieceRowsFor(std::uint32_t width);

  // Encodes count rows, top to bottom, from rows (count * rowBytes() bytes).
  // More rows than the image has is a std::logic_error. With a runner, this
  // waits only when more pieces than the runner can work on are unwritten.
  void writeRows(const unsigned char* rows, std::size_t count);

  // Writes IEND and flushes the sink. All rows must have been written. The
  // sink is not committed: that is its owner's decision.
  void finish();

 private:
  struct Piece;
  struct PieceSignal;

  PngWriter(ByteSink& sink, std::uint32_t width, std::uint32_t height, int colour_type,
            const png::palette* palette, JobRunner* runner, std::size_t pieceRows,
            const TextChunks* text = nullptr);

  // The indexed image's own data path.
  void addRows(const unsigned char* rows, std::size_t count);
  void submitPiece();
  void writeFinishedPieces(std::size_t keep);  // waits until at most `keep` are unwritten
  void writePiece(const Piece& piece);
  void recycle(Piece& piece);
  void writeImageData(const unsigned char* data, std::size_t size);
  void writeChunk(const char* type, const unsigned char* data, std::size_t size);
  void endImageData();

  // Runs one libpng step. libpng reports errors by longjmp back here; no C++
  // exception ever crosses its C frames. The error is raised afterwards.
  template <typename Step>
  void run(Step step);
  [[noreturn]] void raise();
  void checkUsable() const;

  static void onError(png_structp png, png_const_charp message);
  static void onWarning(png_structp png, png_const_charp message);
  static void onWrite(png_structp png, png_bytep data, std::size_t length);
  static void onFlush(png_structp png);

  ByteSink& sink_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  std::uint32_t height_;
  std::size_t row_bytes_;
  std::uint32_t rows_written_ = 0;
  bool failed_ = false;
  bool finished_ = false;
  std::string message_;            // libpng's error message
  std::exception_ptr sink_error_;  // what the sink threw, raised in its place

  // Indexed images only.
  bool own_data_ = false;          // the image data is ours, not libpng's
  JobRunner* runner_ = nullptr;    // null: pieces are compressed by the caller
  std::size_t piece_rows_ = 0;
  std::size_t max_unwritten_ = 0;  // pieces in flight before writeRows waits
  std::shared_ptr<PieceSignal> signal_;
  std::shared_ptr<Piece> current_;               // being filled
  std::size_t current_rows_ = 0;
  bool filtered_ = false;                        // rows are Paeth-filtered
  std::vector<unsigned char> previous_;          // the last row handed over, unfiltered
  std::deque<std::shared_ptr<Piece>> unwritten_;  // submitted, in image order
  std::vector<unsigned char> tail_;              // the last window of data submitted
  std::vector<std::pair<std::vector<unsigned char>, std::vector<unsigned char>>>
      spare_;                                    // buffers of written pieces
  bool header_written_ = false;
  std::uint32_t adler_ = 1;
  std::vector<unsigned char> idat_;              // the IDAT chunk being filled
};

}  // namespace terragram
