/*
 * terragram.h: the terragram library's C interface.
 *
 * Renders procedural terrain maps: a square window of the plane, sampled
 * on a grid of `size` x `size` points, turned into palette indices (0-255),
 * shaped heights (the single-precision values the indices are quantised
 * from) or a palette-indexed PNG. The same window gives the same bits on
 * every machine, at every SIMD level and with any number of threads, and
 * the PNG is byte for byte the file the `terragram` program writes for
 * the same map command.
 *
 * Conventions
 *   - Plain functions; the caller owns every buffer. Nothing is allocated
 *     for the caller and nothing needs freeing.
 *   - Every function that can fail returns a terragram_status; on failure
 *     terragram_last_error() gives a one-line message naming the argument
 *     at fault. No C++ exception ever leaves the library.
 *   - Thread-safe: any function may be called from several threads at
 *     once. The last error is kept per thread.
 *   - Grids are row-major: cell (r, c) of a region of `cols` columns is at
 *     r * cols + c. Row r follows the window's x axis (xmin), column c its
 *     y axis (ymin), as in the map command's images.
 *
 * ABI rule
 *   libterragram.so.0 keeps its ABI for the whole 0.x series of releases:
 *   functions are only ever added, never changed or removed, and the two
 *   structs below never change their layout (a new layout would come with
 *   new struct and function names). A change that breaks this rule comes
 *   with a new SONAME (libterragram.so.1). The C++ interface
 *   (terragram.hpp) makes no such promise: rebuild C++ programs against
 *   each new release.
 */
#ifndef TERRAGRAM_TERRAGRAM_H
#define TERRAGRAM_TERRAGRAM_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define TERRAGRAM_API __attribute__((visibility("default")))
#else
#define TERRAGRAM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum terragram_status {
  TERRAGRAM_OK = 0,
  TERRAGRAM_ERROR_NULL_POINTER = 1,     /* a required pointer was NULL */
  TERRAGRAM_ERROR_INVALID_ARGUMENT = 2, /* e.g. size 0, region outside the window */
  TERRAGRAM_ERROR_BUFFER_TOO_SMALL = 3, /* the output does not fit the caller's buffer */
  TERRAGRAM_ERROR_IO = 4,               /* a file could not be written */
  TERRAGRAM_ERROR_OUT_OF_MEMORY = 5,
  TERRAGRAM_ERROR_INTERNAL = 6,
  TERRAGRAM_ERROR_THREADS = 7           /* the system refused to start the render's threads
                                           (e.g. a process or memory limit); fewer may do */
} terragram_status;

/* The spiral wound around the origin: the map command's default
 * (logarithmic) or the variant of command words ending in 'a' (linear). */
#define TERRAGRAM_SPIRAL_LOGARITHMIC 0
#define TERRAGRAM_SPIRAL_LINEAR 1

/* Palette types 0..15; 1 is the map command's default. */
#define TERRAGRAM_PALETTE_COUNT 16
/* The largest PNG, in samples a side. */
#define TERRAGRAM_MAX_PNG_SIZE 65535
/* The most render threads a call takes: `threads` above it is
 * TERRAGRAM_ERROR_INVALID_ARGUMENT, and 0 (every hardware thread) uses at
 * most this many. */
#define TERRAGRAM_MAX_THREADS 256

/* The window: x from xmin and y from ymin, `width` wide, `size` samples
 * per axis. Sample i of an axis is i * step + min (single precision) with
 * step = ((min + width) - min) / size. xmin, ymin and width must be finite,
 * and so must the far edges xmin + width and ymin + width (summed in single
 * precision: 3e38 + 3e38 overflows); size at least 1 (at most
 * TERRAGRAM_MAX_PNG_SIZE for a PNG). */
typedef struct terragram_window {
  float xmin;
  float ymin;
  float width;
  uint64_t size;
} terragram_window;

/* Rows row .. row + rows - 1 and columns col .. col + cols - 1 of the
 * window's grid; rows and cols at least 1, all inside the window. */
typedef struct terragram_region {
  uint64_t row;
  uint64_t col;
  uint64_t rows;
  uint64_t cols;
} terragram_region;

/* The library's version, e.g. "0.4.0". */
TERRAGRAM_API const char* terragram_version(void);

/* The message of the calling thread's last failed call ("" after a call
 * that succeeded). Valid until the thread's next call into the library. */
TERRAGRAM_API const char* terragram_last_error(void);

/* Palette indices of `region` (NULL: the whole window) into `out`, which
 * holds `out_size` bytes: at least rows * cols. `threads` 0 uses every
 * hardware thread; at most TERRAGRAM_MAX_THREADS. In every render call,
 * threads that the system refuses to start give TERRAGRAM_ERROR_THREADS. */
TERRAGRAM_API terragram_status terragram_render_indices(const terragram_window* window,
                                                        const terragram_region* region,
                                                        int spiral, unsigned threads,
                                                        uint8_t* out, size_t out_size);

/* Shaped heights of `region` (NULL: the whole window) into `out`, which
 * holds `out_count` floats: at least rows * cols. Each index is
 * terragram_quantise() of its height. */
TERRAGRAM_API terragram_status terragram_render_heights(const terragram_window* window,
                                                        const terragram_region* region,
                                                        int spiral, unsigned threads, float* out,
                                                        size_t out_count);

/* The palette index of one shaped height. */
TERRAGRAM_API uint8_t terragram_quantise(float height);

/* The most bytes the PNG of a window of `size` samples a side can take
 * (0 for a size that no PNG holds). */
TERRAGRAM_API size_t terragram_png_bound(uint64_t size);

/* The whole window as a PNG file in memory: `out` holds `out_capacity`
 * bytes; `*out_size` receives the PNG's length. A buffer of
 * terragram_png_bound(window->size) bytes always suffices. When the PNG
 * does not fit, the result is TERRAGRAM_ERROR_BUFFER_TOO_SMALL and
 * *out_size still receives the length needed. `palette` is 0..15. */
TERRAGRAM_API terragram_status terragram_render_png(const terragram_window* window, int spiral,
                                                    int palette, unsigned threads, uint8_t* out,
                                                    size_t out_capacity, size_t* out_size);

/* The whole window as a PNG file at `path`, written under a temporary
 * name and renamed into place, so a failure leaves no half-written file. */
TERRAGRAM_API terragram_status terragram_write_png(const terragram_window* window, int spiral,
                                                   int palette, unsigned threads,
                                                   const char* path);

/* The 256 colours of palette type `palette` (0..15) as red, green, blue
 * bytes into `out`, which holds `out_size` bytes: at least 768. */
TERRAGRAM_API terragram_status terragram_palette(int palette, uint8_t* out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif /* TERRAGRAM_TERRAGRAM_H */
