// terragram.hpp: the terragram library's C++ interface.
//
// The same engine as the C interface (terragram.h) and the `terragram`
// program: a window of the plane, or any region of its sample grid,
// rendered to palette indices, shaped heights or a PNG, bit-identical on
// every machine, SIMD level and thread count. A region equals that part of
// the whole window's render, bit for bit, so a big map can be rendered in
// pieces.
//
// Bad arguments raise std::invalid_argument whose message starts with the
// argument's name ("window.size: must be at least 1"). A file that cannot
// be written raises FileError (a std::system_error with the path); threads
// that cannot be started raise ThreadsNotStarted; a cancelled render
// raises Cancelled; memory that cannot be had raises std::bad_alloc.
// Nothing else leaves the library.
//
// The C++ interface is not covered by the C interface's ABI promise:
// rebuild against each release.
#pragma once

#include <terragram/terragram.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace terragram {

// Logarithmic: the map command's default; Linear: the variant of the map
// command words ending in 'a'. Numbered as the C interface's
// TERRAGRAM_SPIRAL_LOGARITHMIC and TERRAGRAM_SPIRAL_LINEAR.
enum class SpiralKind { Logarithmic = TERRAGRAM_SPIRAL_LOGARITHMIC, Linear = TERRAGRAM_SPIRAL_LINEAR };

// The spiral's names, as the command lines, the tile server's addresses,
// the archives and the Python module write them: "log" and "lin", or in
// full "logarithmic" and "linear" (lower case). Any other text gives
// std::nullopt.
TERRAGRAM_API std::optional<SpiralKind> spiralFromName(std::string_view name);
// The short name: "log" or "lin".
TERRAGRAM_API const char* spiralName(SpiralKind spiral);

// Rows follow x (from xmin), columns follow y (from ymin); `size` samples a
// side. Sample i of an axis is i * step + min in single precision, step =
// ((min + width) - min) / size: exactly the map command's samples.
struct Window {
  float xmin = 0, ymin = 0;
  float width = 0;
  std::uint64_t size = 0;
};

// Rows row .. row + rows - 1 and columns col .. col + cols - 1 of a window.
struct Region {
  std::uint64_t row = 0, col = 0;
  std::uint64_t rows = 0, cols = 0;
};

inline Region wholeWindow(const Window& window) {
  return Region{0, 0, window.size, window.size};
}

// The largest window a PNG holds (and the map command renders).
inline constexpr std::uint64_t kMaxPngSamples = TERRAGRAM_MAX_PNG_SIZE;

// The most render threads a call takes (RenderOptions::threads).
inline constexpr unsigned kMaxThreads = TERRAGRAM_MAX_THREADS;

// Told how far a render has got. rowsDone(n) says that n more rows of the
// region are finished: n counts rows of this call (not of the window), is
// at least 1, and the calls of one render sum to region.rows exactly (for
// renderPng and writePng, to window.size). The calls come in order of
// rows, on the thread that called the render, never concurrently and
// never after the render returns; a render that throws stops calling.
// rowsDone may throw: the render stops and passes the exception on.
class RenderObserver {
 public:
  virtual ~RenderObserver() = default;
  virtual void rowsDone(std::uint64_t rows) = 0;
};

struct RenderOptions {
  // 0: every hardware thread (at most kMaxThreads); above kMaxThreads is
  // std::invalid_argument.
  unsigned threads = 0;
  // Once set (from any thread), the render stops between bands of rows and
  // throws terragram::Cancelled.
  const std::atomic<bool>* cancel = nullptr;
  RenderObserver* observer = nullptr;
};

// Samples first .. first + count - 1 of an axis of a window (min, width,
// size): sample i is i * step + min in single precision with step =
// ((min + width) - min) / size, the coordinates every render samples at.
TERRAGRAM_API std::vector<float> sampleCoordinates(float min, float width, std::uint64_t size,
                                                   std::uint64_t first, std::uint64_t count);

// What a cancelled render throws.
class TERRAGRAM_API Cancelled : public std::exception {
 public:
  const char* what() const noexcept override;
};

// What a render throws when the system refuses to start its threads (a
// limit on processes or memory): the system's error code, and the number
// of threads asked for. Fewer threads may succeed.
class TERRAGRAM_API ThreadsNotStarted : public std::system_error {
 public:
  ThreadsNotStarted(std::error_code code, unsigned requested);
  unsigned requested() const noexcept { return requested_; }

 private:
  unsigned requested_;
};

// What a file that cannot be written raises: code() is the system's error
// (code().value() the errno value, in std::generic_category()), path() the
// name as given, and what() reads "path: reason", as in
// "maps/a.png: No such file or directory". The file is then left as it
// was: a new file does not appear, an old one keeps its contents.
class TERRAGRAM_API FileError : public std::system_error {
 public:
  FileError(const std::string& path, int errorNumber);
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// Every call checks the window as terragram.h says (finite corners, width
// and far edges; size at least 1).

// Palette indices of `region`, row-major into out[region.rows * region.cols].
TERRAGRAM_API void renderIndices(const Window& window, const Region& region, SpiralKind spiral,
                                 std::uint8_t* out, const RenderOptions& options = {});

// The shaped heights of `region` (re-levelled noise plus spiral plus
// plateau ring, single precision), row-major into out[rows * cols]. Each
// index is quantiseHeight of its height.
TERRAGRAM_API void renderHeights(const Window& window, const Region& region, SpiralKind spiral,
                                 float* out, const RenderOptions& options = {});

// The palette index of one shaped height.
TERRAGRAM_API std::uint8_t quantiseHeight(float height);

// The whole window as a PNG file's bytes; palette type 0..15.
TERRAGRAM_API std::vector<std::uint8_t> renderPng(const Window& window, SpiralKind spiral,
                                                  int palette, const RenderOptions& options = {});

// The same written to `path` (under a temporary name, renamed into place).
TERRAGRAM_API void writePng(const std::string& path, const Window& window, SpiralKind spiral,
                            int palette, const RenderOptions& options = {});

// The 256 colours of palette type 0..15: red, green, blue of colour i at
// 3 * i.
TERRAGRAM_API std::array<std::uint8_t, 768> paletteColours(int palette);

}  // namespace terragram
