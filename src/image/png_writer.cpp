#include "image/png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <png++/error.hpp>
#include <stdexcept>
#include <vector>

#include "image/png_chunk.h"
#include "image/png_filters.h"
#include "image/zlib_pieces.h"

namespace terragram {
namespace {

// About this much image data per piece: large enough that the pieces'
// seams cost next to nothing in size, small enough for many pieces per
// image and little memory per piece in flight.
constexpr std::size_t kPieceBytes = std::size_t{1} << 18;
// libpng's IDAT chunk size, so that a small image stays what libpng writes.
constexpr std::size_t kIdatBytes = 8192;

}  // namespace

struct PngWriter::Piece {
  std::vector<unsigned char> input;  // the dictionary, then the piece's rows
  std::size_t dictionary = 0;
  std::size_t size = 0;  // of the rows
  bool last = false;
  std::vector<unsigned char> output;
  std::uint32_t adler = 1;
  std::exception_ptr error;
  bool done = false;  // guarded by PieceSignal::mutex once submitted to a runner
  std::atomic<bool> abandoned{false};  // the writer is gone: nobody will write it

  std::size_t dataSize() const { return input.size() - dictionary; }

  void compress() noexcept {
    if (abandoned.load(std::memory_order_relaxed)) return;
    try {
      const unsigned char* data = input.data() + dictionary;
      deflatePiece(input.data(), dictionary, data, dataSize(), last, output);
      adler = adler32Of(data, dataSize());
    } catch (...) {
      error = std::current_exception();
    }
  }
};

// Lets the writer wait for pieces finished on other threads; shared with
// the jobs, so a job that ends after its writer touches nothing freed.
struct PngWriter::PieceSignal {
  std::mutex mutex;
  std::condition_variable finished;
};

std::uint64_t pngBound(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t raw = (std::uint64_t{width} + 1) * height;  // filter byte and pixels
  const std::uint64_t rows = PngWriter::pieceRowsFor(width);
  const std::uint64_t pieces = (height + rows - 1) / rows;
  // Each piece takes at most deflateBound of its size (n + n/4096 + n/16384
  // + 13) plus a sync flush; then the zlib header and checksum.
  const std::uint64_t data = raw + raw / 2048 + 64 * pieces + 6;
  const std::uint64_t idat = data + 12 * (data / kIdatBytes + 1);
  return 8 + 25 + (12 + 3 * 256) + idat + 12;
}

std::size_t PngWriter::pieceRowsFor(std::uint32_t width) {
  return std::max<std::size_t>(1, kPieceBytes / (std::size_t{width} + 1));
}

PngWriter::PngWriter(ByteSink& sink, std::uint32_t width, std::uint32_t height,
                     const png::palette& palette, JobRunner* runner, std::size_t pieceRows)
    : PngWriter(sink, width, height, PNG_COLOR_TYPE_PALETTE, &palette, runner, pieceRows) {}

PngWriter::PngWriter(ByteSink& sink, std::uint32_t width, std::uint32_t height)
    : PngWriter(sink, width, height, PNG_COLOR_TYPE_RGB, nullptr, nullptr, 0) {}

PngWriter::PngWriter(ByteSink& sink, std::uint32_t width, std::uint32_t height,
                     const TextChunks& text)
    : PngWriter(sink, width, height, PNG_COLOR_TYPE_GRAY, nullptr, nullptr, 0, &text) {}

PngWriter::PngWriter(ByteSink& sink, std::uint32_t width, std::uint32_t height, int colour_type,
                     const png::palette* palette, JobRunner* runner, std::size_t pieceRows,
                     const TextChunks* text)
    : sink_(sink),
      height_(height),
      row_bytes_(std::size_t{width} * (colour_type == PNG_COLOR_TYPE_RGB    ? 3
                                       : colour_type == PNG_COLOR_TYPE_GRAY ? 2
                                                                            : 1)) {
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
  std::vector<png_text> texts;
  if (text != nullptr) {
    for (const auto& [key, value] : *text) {
      png_text t{};
      t.compression = PNG_TEXT_COMPRESSION_NONE;
      t.key = const_cast<char*>(key.c_str());
      t.text = const_cast<char*>(value.c_str());
      t.text_length = value.size();
      texts.push_back(t);
    }
  }
  const int depth = colour_type == PNG_COLOR_TYPE_GRAY ? 16 : 8;
  try {
    run([&] {
      png_set_write_fn(png_, this, &onWrite, &onFlush);
      png_set_IHDR(png_, info_, width, height, depth, colour_type, PNG_INTERLACE_NONE,
                   PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
      if (!texts.empty()) png_set_text(png_, info_, texts.data(), static_cast<int>(texts.size()));
      if (palette != nullptr) {
        png_set_PLTE(png_, info_, entries.data(), static_cast<int>(entries.size()));
      }
      png_write_info(png_, info_);
    });
  } catch (...) {
    png_destroy_write_struct(&png_, &info_);
    throw;
  }
  if (colour_type == PNG_COLOR_TYPE_PALETTE) {
    own_data_ = true;
    filtered_ = width > 1 && height > 1;
    if (filtered_) previous_.reserve(row_bytes_);
    runner_ = runner != nullptr && runner->threads() > 1 ? runner : nullptr;
    piece_rows_ = pieceRows != 0 ? pieceRows : pieceRowsFor(width);
    max_unwritten_ = runner_ != nullptr ? 2 * std::size_t{runner_->threads()} + 2 : 0;
    signal_ = std::make_shared<PieceSignal>();
    idat_.reserve(kIdatBytes);
  }
}

PngWriter::~PngWriter() {
  // Pieces still queued on the runner need not be compressed any more.
  for (const std::shared_ptr<Piece>& piece : unwritten_) piece->abandoned = true;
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
  if (own_data_) {
    try {
      addRows(rows, count);
    } catch (...) {
      failed_ = true;
      throw;
    }
    return;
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
  if (own_data_) {
    try {
      writeFinishedPieces(0);
      writeChunk("IEND", nullptr, 0);
    } catch (...) {
      failed_ = true;
      throw;
    }
  } else {
    run([&] { png_write_end(png_, nullptr); });
  }
  finished_ = true;
  sink_.flush();
}

void PngWriter::addRows(const unsigned char* rows, std::size_t count) {
  for (std::size_t r = 0; r < count; ++r) {
    if (!current_) {
      current_ = std::make_shared<Piece>();
      if (!spare_.empty()) {
        current_->input = std::move(spare_.back().first);
        current_->output = std::move(spare_.back().second);
        spare_.pop_back();
      }
      current_->dictionary = tail_.size();
      current_->input.reserve(tail_.size() + piece_rows_ * (row_bytes_ + 1));
      current_->input.assign(tail_.begin(), tail_.end());
      current_rows_ = 0;
    }
    const unsigned char* row = rows + r * row_bytes_;
    if (filtered_) {
      current_->input.push_back(4);  // filter type Paeth
      const std::size_t at = current_->input.size();
      current_->input.resize(at + row_bytes_);
      paethFilter<1>(row, rows_written_ == 0 ? nullptr : previous_.data(), row_bytes_,
                  current_->input.data() + at);
      previous_.assign(row, row + row_bytes_);
    } else {
      current_->input.push_back(0);  // filter type None
      current_->input.insert(current_->input.end(), row, row + row_bytes_);
    }
    ++rows_written_;
    if (++current_rows_ == piece_rows_ || rows_written_ == height_) submitPiece();
  }
}

void PngWriter::submitPiece() {
  std::shared_ptr<Piece> piece = std::move(current_);
  piece->last = rows_written_ == height_;
  piece->size = piece->dataSize();
  // The next piece is primed with the window of data that precedes it.
  const std::size_t size = piece->size;
  if (size >= kZlibWindow) {
    tail_.assign(piece->input.end() - kZlibWindow, piece->input.end());
  } else {
    tail_.insert(tail_.end(), piece->input.end() - size, piece->input.end());
    if (tail_.size() > kZlibWindow) tail_.erase(tail_.begin(), tail_.end() - kZlibWindow);
  }
  if (runner_ == nullptr) {
    piece->compress();
    writePiece(*piece);
    recycle(*piece);
    return;
  }
  unwritten_.push_back(piece);
  runner_->post([piece, signal = signal_](unsigned) {
    piece->compress();
    {
      std::lock_guard lock(signal->mutex);
      piece->done = true;
    }
    signal->finished.notify_all();
  });
  writeFinishedPieces(max_unwritten_);
}

void PngWriter::writeFinishedPieces(std::size_t keep) {
  while (!unwritten_.empty()) {
    const std::shared_ptr<Piece> piece = unwritten_.front();
    {
      std::unique_lock lock(signal_->mutex);
      if (!piece->done && unwritten_.size() <= keep) return;
      signal_->finished.wait(lock, [&] { return piece->done; });
    }
    unwritten_.pop_front();
    writePiece(*piece);
    recycle(*piece);
  }
}

void PngWriter::writePiece(const Piece& piece) {
  if (piece.error) std::rethrow_exception(piece.error);
  if (!header_written_) {
    const std::uint64_t total = std::uint64_t{row_bytes_ + 1} * height_;
    const std::array<unsigned char, 2> header = zlibHeader(total);
    writeImageData(header.data(), header.size());
    header_written_ = true;
    adler_ = piece.adler;
  } else {
    adler_ = adler32Joined(adler_, piece.adler, piece.size);
  }
  writeImageData(piece.output.data(), piece.output.size());
  if (piece.last) endImageData();
}

void PngWriter::writeImageData(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t n = std::min(size, kIdatBytes - idat_.size());
    idat_.insert(idat_.end(), data, data + n);
    data += n;
    size -= n;
    if (idat_.size() == kIdatBytes) {
      writeChunk("IDAT", idat_.data(), idat_.size());
      idat_.clear();
    }
  }
}

void PngWriter::writeChunk(const char* type, const unsigned char* data, std::size_t size) {
  const PngChunkFrame frame = framePngChunk(type, data, size);
  sink_.write(frame.head, sizeof frame.head);
  if (size > 0) sink_.write(data, size);
  sink_.write(frame.tail, sizeof frame.tail);
}

// A written piece's buffers serve a later piece: fresh memory for every
// piece would cost a page fault per page, on the thread that cannot share
// its work.
void PngWriter::recycle(Piece& piece) {
  piece.input.clear();
  piece.output.clear();
  spare_.emplace_back(std::move(piece.input), std::move(piece.output));
}

// The checksum ends the stream; the image data is out as soon as its last
// piece is, as with libpng.
void PngWriter::endImageData() {
  unsigned char check[4];
  putBigEndian32(check, adler_);
  writeImageData(check, sizeof check);
  if (!idat_.empty()) writeChunk("IDAT", idat_.data(), idat_.size());
  idat_.clear();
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
