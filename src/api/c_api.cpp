// The library's C interface (terragram/terragram.h): the C++ interface
// behind a wall that no exception crosses. Every failure becomes a status
// and a per-thread message.
#include <terragram/terragram.h>

#include <terragram/terragram.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/context.h"
#include "image/byte_sink.h"
#include "image/png_writer.h"
#include "map/render.h"
#include "map/window.h"

namespace terragram {
namespace {

// guarded empties this at the start of each call, so after a success it is empty instead of
// holding an older failure.
thread_local std::string lastError;

// Carries its own status, so guarded can return it directly, without the mapping from exception
// type that other exceptions need.
struct Failure {
  terragram_status status;
  std::string message;
};

[[noreturn]] void fail(terragram_status status, std::string message) {
  throw Failure{status, std::move(message)};
}

// Runs body and turns whatever it throws into a status. As this is noexcept, an exception leaving
// it would end the program, so each store of a message, which may allocate, has its own try. If
// the store fails, the status is still returned, with an empty message.
template <typename Body>
terragram_status guarded(Body body) noexcept {
  try {
    lastError.clear();
    body();
    return TERRAGRAM_OK;
  } catch (const Failure& f) {
    try {
      lastError = f.message;
    } catch (...) {
    }
    return f.status;
  } catch (...) {
    terragram_status status = TERRAGRAM_ERROR_INTERNAL;
    const char* message = "unknown error";
    try {
      // Rethrows the current exception so that the handlers below can sort it by type. The outer
      // handler stays active meanwhile, so the exception object lives on and the pointer from
      // what() is still valid when message is copied below.
      throw;
    } catch (const std::invalid_argument& e) {
      status = TERRAGRAM_ERROR_INVALID_ARGUMENT;
      message = e.what();
    } catch (const std::bad_alloc&) {
      status = TERRAGRAM_ERROR_OUT_OF_MEMORY;
      message = "out of memory";
    } catch (const ThreadsNotStarted& e) {
      // Handlers are tried in order, so a thread failure is tested before the broad
      // std::runtime_error, which is reported as an I/O error.
      status = TERRAGRAM_ERROR_THREADS;
      try {
        lastError = "threads: cannot start " + std::to_string(e.requested()) +
                    " threads: " + e.code().message();
      } catch (...) {
      }
      return status;
    } catch (const std::runtime_error& e) {
      status = TERRAGRAM_ERROR_IO;  // files and PNG output
      message = e.what();
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    try {
      lastError = message;
    } catch (...) {
    }
    return status;
  }
}

void needPointer(const void* p, const char* name) {
  if (p == nullptr) fail(TERRAGRAM_ERROR_NULL_POINTER, std::string(name) + ": null pointer");
}

// A C caller can pass any int, so the value is compared with the two constants instead of being
// cast to the enum.
SpiralKind spiralOf(int spiral) {
  if (spiral == TERRAGRAM_SPIRAL_LOGARITHMIC) return SpiralKind::Logarithmic;
  if (spiral == TERRAGRAM_SPIRAL_LINEAR) return SpiralKind::Linear;
  fail(TERRAGRAM_ERROR_INVALID_ARGUMENT,
       "spiral: must be TERRAGRAM_SPIRAL_LOGARITHMIC (0) or TERRAGRAM_SPIRAL_LINEAR (1)");
}

Window windowOf(const terragram_window* window) {
  needPointer(window, "window");
  return Window{window->xmin, window->ymin, window->width, window->size};
}

// The region asked for, checked against the window, and its cell count
// checked against the caller's buffer of `capacity` elements.
Region regionOf(const Window& window, const terragram_region* region, std::size_t capacity) {
  const Region r = region == nullptr ? wholeWindow(window)
                                     : Region{region->row, region->col, region->rows, region->cols};
  checkRegion(window, r);
  const std::uint64_t cells = r.rows * r.cols;  // cannot overflow once checked
  // The capacity counts elements, not bytes: 10 rows of 20 columns need 200 bytes for indices or
  // 200 floats for heights. A larger buffer is accepted.
  if (cells > capacity) {
    fail(TERRAGRAM_ERROR_BUFFER_TOO_SMALL,
         "out: " + std::to_string(capacity) + " elements, the region has " +
             std::to_string(cells));
  }
  return r;
}

// Fills the caller's buffer as far as it goes and counts every byte, so
// that a caller whose buffer was too small learns the size needed.
class BufferSink final : public ByteSink {
 public:
  BufferSink(std::uint8_t* out, std::size_t capacity) : out_(out), capacity_(capacity) {}
  void write(const unsigned char* data, std::size_t size) override {
    // With a capacity of 10, two writes of 6 bytes copy 6 and then 4, and size_ ends at 12.
    // Without the test, capacity_ - size_ would wrap around to a huge number once size_ passed the
    // capacity.
    if (size_ < capacity_) std::memcpy(out_ + size_, data, std::min(size, capacity_ - size_));
    size_ += size;
  }
  void flush() override {}
  void commit() override {}
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* out_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// The C interface passes on just the thread count; the other options keep their defaults.
RenderOptions optionsOf(unsigned threads) {
  RenderOptions options;
  options.threads = threads;
  return options;
}

}  // namespace
}  // namespace terragram

using namespace terragram;

extern "C" {

const char* terragram_version(void) { return TERRAGRAM_PROJECT_VERSION; }

// Does not go through guarded, so reading the message does not clear it. The pointer refers to
// this thread's string, which the thread's next guarded call changes.
const char* terragram_last_error(void) { return lastError.c_str(); }

terragram_status terragram_render_indices(const terragram_window* window,
                                          const terragram_region* region, int spiral,
                                          unsigned threads, uint8_t* out, size_t out_size) {
  return guarded([&] {
    const Window w = windowOf(window);
    const SpiralKind s = spiralOf(spiral);
    needPointer(out, "out");
    // regionOf runs while the arguments are evaluated, so a bad region or a short buffer is
    // reported before anything is rendered.
    renderIndices(w, regionOf(w, region, out_size), s, out, optionsOf(threads));
  });
}

terragram_status terragram_render_heights(const terragram_window* window,
                                          const terragram_region* region, int spiral,
                                          unsigned threads, float* out, size_t out_count) {
  return guarded([&] {
    const Window w = windowOf(window);
    const SpiralKind s = spiralOf(spiral);
    needPointer(out, "out");
    renderHeights(w, regionOf(w, region, out_count), s, out, optionsOf(threads));
  });
}

uint8_t terragram_quantise(float height) { return quantiseHeight(height); }

size_t terragram_png_bound(uint64_t size) {
  // Compared in 64 bits before the casts below: 4294967297 narrowed to 32 bits first would pass as
  // 1. A size out of range gives 0 and leaves the last error message alone.
  if (size == 0 || size > kMaxPngSamples) return 0;
  return static_cast<size_t>(pngBound(static_cast<std::uint32_t>(size),
                                      static_cast<std::uint32_t>(size)));
}

terragram_status terragram_render_png(const terragram_window* window, int spiral, int palette,
                                      unsigned threads, uint8_t* out, size_t out_capacity,
                                      size_t* out_size) {
  return guarded([&] {
    const Window w = windowOf(window);
    const SpiralKind s = spiralOf(spiral);
    needPointer(out_size, "out_size");
    // A null out is allowed with capacity 0, which lets a caller ask for the size alone. The map
    // is still rendered in full to find it.
    if (out_capacity > 0) needPointer(out, "out");
    checkLibraryWindow(w);
    BufferSink sink(out, out_capacity);
    renderPng(w, s, PngOptions{palette}, contextOf(optionsOf(threads)), sink);
    *out_size = sink.size();
    // Tested after *out_size is set, so the caller gets the size needed along with the error; out
    // then holds just the first out_capacity bytes.
    if (sink.size() > out_capacity) {
      fail(TERRAGRAM_ERROR_BUFFER_TOO_SMALL, "out: " + std::to_string(out_capacity) +
                                                 " bytes, the PNG has " +
                                                 std::to_string(sink.size()));
    }
  });
}

terragram_status terragram_write_png(const terragram_window* window, int spiral, int palette,
                                     unsigned threads, const char* path) {
  return guarded([&] {
    const Window w = windowOf(window);
    const SpiralKind s = spiralOf(spiral);
    needPointer(path, "path");
    writePng(path, w, s, palette, optionsOf(threads));
  });
}

terragram_status terragram_palette(int palette, uint8_t* out, size_t out_size) {
  return guarded([&] {
    needPointer(out, "out");
    const std::array<std::uint8_t, 768> colours = paletteColours(palette);
    // Tested before the copy, so a buffer that is too short is left untouched.
    if (out_size < colours.size()) {
      fail(TERRAGRAM_ERROR_BUFFER_TOO_SMALL,
           "out: " + std::to_string(out_size) + " bytes, a palette has 768");
    }
    std::memcpy(out, colours.data(), colours.size());
  });
}

}  // extern "C"
