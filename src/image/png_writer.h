// PngWriter: a streaming PNG encoder on libpng. Rows arrive a band at a time
// and leave as compressed bytes through a ByteSink, so an image of any size
// is written without holding it whole.
//
// Files hold the signature, IHDR, PLTE (indexed images only), IDAT and IEND,
// nothing else; compression level and row filters are libpng's defaults.
// A writer has no shared state: several may run at once, each on one thread
// at a time (e.g. a dedicated writer thread).
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <png++/palette.hpp>
#include <png.h>
#include <string>

#include "image/byte_sink.h"

namespace terragram {

class PngWriter {
 public:
  // Palette-indexed image: colour type 3, bit depth 8, one byte per pixel;
  // every palette entry (1 to 256) goes into PLTE, in order.
  PngWriter(ByteSink& sink, std::uint32_t width, std::uint32_t height,
            const png::palette& palette);
  // RGB image: colour type 2, bit depth 8, three bytes per pixel.
  PngWriter(ByteSink& sink, std::uint32_t width, std::uint32_t height);
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // The constructors write the signature and the header chunks. A header
  // that libpng rejects (zero width or height) raises png::error with
  // libpng's message; a failing sink raises the sink's own exception. The
  // same holds for writeRows and finish.

  std::size_t rowBytes() const { return row_bytes_; }
  std::uint32_t rowsWritten() const { return rows_written_; }

  // Encodes count rows, top to bottom, from rows (count * rowBytes() bytes).
  // More rows than the image has is a std::logic_error.
  void writeRows(const unsigned char* rows, std::size_t count);

  // Writes IEND and flushes the sink. All rows must have been written. The
  // sink is not committed: that is its owner's decision.
  void finish();

 private:
  PngWriter(ByteSink& sink, std::uint32_t width, std::uint32_t height, int colour_type,
            const png::palette* palette);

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
};

}  // namespace terragram
