#include "image/png_writer.h"

#include <png++/error.hpp>
#include <stdexcept>
#include <vector>

namespace terragram {

PngWriter::PngWriter(ByteSink& sink, std::uint32_t width, std::uint32_t height,
                     const png::palette& palette)
    : PngWriter(sink, width, height, PNG_COLOR_TYPE_PALETTE, &palette) {}

PngWriter::PngWriter(ByteSink& sink, std::uint32_t width, std::uint32_t height)
    : PngWriter(sink, width, height, PNG_COLOR_TYPE_RGB, nullptr) {}

PngWriter::PngWriter(ByteSink& sink, std::uint32_t width, std::uint32_t height, int colour_type,
                     const png::palette* palette)
    : sink_(sink),
      height_(height),
      row_bytes_(std::size_t{width} * (colour_type == PNG_COLOR_TYPE_RGB ? 3 : 1)) {
  png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, &onError, &onWarning);
  if (png_ == nullptr) throw png::error("cannot create a PNG writer");
  info_ = png_create_info_struct(png_);
  if (info_ == nullptr) {
    png_destroy_write_struct(&png_, nullptr);
    throw png::error("cannot create a PNG header");
  }
  std::vector<png_color> entries;
  if (palette != nullptr) {
    for (const png::color& c : *palette) entries.push_back(png_color{c.red, c.green, c.blue});
  }
  try {
    run([&] {
      png_set_write_fn(png_, this, &onWrite, &onFlush);
      png_set_IHDR(png_, info_, width, height, 8, colour_type, PNG_INTERLACE_NONE,
                   PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
      if (palette != nullptr) {
        png_set_PLTE(png_, info_, entries.data(), static_cast<int>(entries.size()));
      }
      png_write_info(png_, info_);
    });
  } catch (...) {
    png_destroy_write_struct(&png_, &info_);
    throw;
  }
}

PngWriter::~PngWriter() {
  if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
}

template <typename Step>
void PngWriter::run(Step step) {
  // Nothing with a destructor lives between here and libpng's longjmp.
  if (setjmp(png_jmpbuf(png_)) != 0) {
    failed_ = true;
    raise();
  }
  step();
}

void PngWriter::raise() {
  if (sink_error_) std::rethrow_exception(sink_error_);
  throw png::error(message_);
}

void PngWriter::checkUsable() const {
  if (failed_) throw std::logic_error("PNG writer used after a failure");
  if (finished_) throw std::logic_error("PNG writer used after finish()");
}

void PngWriter::writeRows(const unsigned char* rows, std::size_t count) {
  checkUsable();
  if (count > height_ - rows_written_) {
    throw std::logic_error("more PNG rows than the image holds");
  }
  run([&] {
    for (std::size_t r = 0; r < count; ++r) {
      png_write_row(png_, rows + r * row_bytes_);
      ++rows_written_;
    }
  });
}

void PngWriter::finish() {
  checkUsable();
  if (rows_written_ != height_) throw std::logic_error("PNG image finished before its last row");
  run([&] { png_write_end(png_, nullptr); });
  finished_ = true;
  sink_.flush();
}

void PngWriter::onError(png_structp png, png_const_charp message) {
  auto* self = static_cast<PngWriter*>(png_get_error_ptr(png));
  try {
    self->message_ = message != nullptr ? message : "libpng error";
  } catch (...) {
    // Out of memory for the text: the error is still raised, without it.
  }
  png_longjmp(png, 1);
}

// libpng's warnings would go to standard error; the written data is what counts.
void PngWriter::onWarning(png_structp, png_const_charp) {}

void PngWriter::onWrite(png_structp png, png_bytep data, std::size_t length) {
  auto* self = static_cast<PngWriter*>(png_get_io_ptr(png));
  try {
    self->sink_.write(data, length);
    return;
  } catch (...) {
    self->sink_error_ = std::current_exception();
  }
  png_error(png, "write error");
}

void PngWriter::onFlush(png_structp png) {
  auto* self = static_cast<PngWriter*>(png_get_io_ptr(png));
  try {
    self->sink_.flush();
    return;
  } catch (...) {
    self->sink_error_ = std::current_exception();
  }
  png_error(png, "flush error");
}

}  // namespace terragram
