/*
 * Writes a square window of the map as a height file for other programs. Whatever can be refused
 * is settled first: the word count, the format, the numbers, the window, a directory given as OUT
 * and the thread count. Only then is the output opened, the window rendered on a worker pool and
 * the result committed, so an exception on the way skips the commit. Both format lookups, by
 * extension and by --format word, lead to the same enum.
 */
#include "export/heightmap_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <memory>

#include "image/output_file.h"
#include "run/interruption.h"
#include "run/worker_pool.h"
#include "platform/runtime_config.h"
#include "platform/progress_line.h"

namespace terragram::exporter {
namespace {

std::string lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 have where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

int runHeightmap(const Arguments& arguments) {
  const std::vector<std::string>& words = arguments.positional;
  if (words.size() != 5) {
    throw UsageError("heightmap needs OUT XMIN YMIN WIDTH SIZE, " + std::to_string(words.size()) +
                     " argument" + (words.size() == 1 ? "" : "s") + " given");
  }
  const std::string& out = words[0];
  std::optional<HeightFormat> format;
  // --format wins over the extension, so "data.bin" with --format r16 is accepted. OUT "-" has no
  // extension and therefore needs the option.
  if (const auto named = arguments.value("--format")) {
    format = formatNamed(*named);
    if (!format) {
      throw UsageError("unknown format '" + *named + "': use png16, r16, f32 or tiff");
    }
  } else {
    format = formatOfName(out);
    if (!format) {
      throw UsageError("unknown format for '" + out +
                       "': name it .png, .r16, .raw, .f32, .tif or .tiff, or give --format");
    }
  }
  const float xmin = parseFiniteFloat(words[1], "XMIN");
  const float ymin = parseFiniteFloat(words[2], "YMIN");
  const float width = parseFiniteFloat(words[3], "WIDTH");
  // kMaxPngSamples limits SIZE for every format, not only for PNG.
  const auto size = parseWholeNumber(words[4], 1, kMaxPngSamples, "SIZE");
  // Each number is finite by itself, yet the sum can overflow a float: 3e38 + 3e38 exceeds the
  // largest float, about 3.4e38.
  if (!std::isfinite(xmin + width) || !std::isfinite(ymin + width)) {
    throw UsageError("the window's far edges XMIN + WIDTH and YMIN + WIDTH are not finite");
  }
  SpiralKind spiral = SpiralKind::Logarithmic;
  if (const auto name = arguments.value("--spiral")) {
    const auto kind = spiralFromName(*name);
    if (!kind) throw UsageError("--spiral needs log or lin, not '" + *name + "'");
    spiral = *kind;
  }
  Window window{xmin, ymin, width, size};
  if (arguments.has("--shared-edges")) {
    // Samples on both the first and the far edge take at least two of them.
    if (size < 2) throw UsageError("--shared-edges needs a SIZE of at least 2");
    window = sharedEdgesWindow(xmin, ymin, width, size);
    // The width is now the one sharedEdgesWindow returned, not WIDTH, so the far edges are tested
    // again.
    if (!std::isfinite(xmin + window.width) || !std::isfinite(ymin + window.width)) {
      throw UsageError("the window's far edges are not finite");
    }
  }
  struct stat info {};
  // A failing stat is no error, since OUT usually does not exist yet. "-" is left out because it
  // means standard output, not a file of that name.
  if (out != "-" && ::stat(out.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw UsageError("'" + out + "' is a directory");
  }

  WorkerPool pool(threadCount(arguments));
  // Opened before the render, so a bad name fails at once; nothing shows
  // under the name until commit().
  std::unique_ptr<ByteSink> output = openOutput(out);
  ProgressLine progress(size);
  // The context keeps the addresses of the pool and the progress line, so both must outlive the
  // render.
  RenderContext context;
  context.runner = &pool;
  context.scalar = runtimeConfig().scalar;
  context.cancel = &interruptionRequest();
  context.observer = &progress;
  renderHeightmap(window, spiral, *format, context, *output);
  progress.finish();
  output->commit();
  return 0;
}

}  // namespace

// Looks at the lowercased end of the name, so "MAP.TIF" gives Tiff. With no known ending the
// result is empty and the caller decides what to report.
std::optional<HeightFormat> formatOfName(const std::string& name) {
  const std::string n = lower(name);
  const auto endsWith = [&](const char* suffix) { return n.ends_with(suffix); };
  if (endsWith(".png")) return HeightFormat::Png16;
  if (endsWith(".r16") || endsWith(".raw")) return HeightFormat::R16;
  if (endsWith(".f32")) return HeightFormat::F32;
  if (endsWith(".tif") || endsWith(".tiff")) return HeightFormat::Tiff;
  return std::nullopt;
}

// Compares whole words with case, unlike the extension lookup. A new format has to join this list
// before --format can select it.
std::optional<HeightFormat> formatNamed(const std::string& word) {
  for (HeightFormat f : {HeightFormat::Png16, HeightFormat::R16, HeightFormat::F32,
                         HeightFormat::Tiff}) {
    if (word == heightFormatName(f)) return f;
  }
  return std::nullopt;
}

// The initialisers follow the order of Subcommand's fields. Parsing is given the option list near
// the end, so an option that runHeightmap reads has to be listed there too. By the formula in the
// text, code 0 is height -2048, code 32768 is 0 and code 65535 is 2047.9375.
const Subcommand kHeightmapCommand = {
    "heightmap",
    "OUT XMIN YMIN WIDTH SIZE [--spiral log|lin] [--format png16|r16|f32|tiff] [--shared-edges]",
    "write a window's heights for game engines and GIS programs",
    "The window and its SIZE x SIZE samples (1 to 65535) are the map command's:\n"
    "rows follow x, columns follow y. OUT '-' is standard output. The format\n"
    "comes from OUT's extension unless --format names it:\n"
    "  .png         png16: 16-bit greyscale PNG of the height codes\n"
    "  .r16, .raw   r16: the height codes, little-endian 16-bit, row after row\n"
    "  .f32         f32: the heights, little-endian float32, row after row\n"
    "  .tif, .tiff  tiff: float32 GeoTIFF, the window in its geotransform\n"
    "Height codes: height = code / 16 - 2048, the same for every window.\n"
    "\n"
    "Options:\n"
    "  --spiral S      log (default) or lin, as the map command's spiral\n"
    "  --format F      png16, r16, f32 or tiff, whatever OUT's name\n"
    "  --shared-edges  SIZE samples from the first edge to the far edge inclusive,\n"
    "                  so that neighbouring windows share their borders (e.g. 1025)\n",
    {{"--spiral", true}, {"--format", true}, {"--shared-edges", false}},
    &runHeightmap,
};

}  // namespace terragram::exporter
