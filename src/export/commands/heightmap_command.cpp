/*
 * Checks the arguments of the heightmap subcommand, renders a window's heights into a file or
 * standard output, and reports their lowest and highest on request. runHeightmap drives it all: it
 * settles the format, the range and the window before it starts the pool or opens the output, and
 * commits the output only after a complete render. With --stats and no OUT it takes a shorter path
 * that measures and prints. kHeightmapCommand at the end ties the name, help text and option specs
 * to runHeightmap.
 */
#include "export/commands/heightmap_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>

#include "image/output_file.h"
#include "run/interruption.h"
#include "run/worker_pool.h"
#include "platform/runtime_config.h"
#include "platform/progress_line.h"

namespace terragram::exporter {
namespace {

std::string lower(std::string text) {
  // tolower needs the value of an unsigned char; a negative char would be undefined behaviour.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// --range LOW HIGH and --clip, for the formats of 16-bit codes.
std::optional<HeightCodeRange> rangeOf(const Arguments& arguments, HeightFormat format) {
  if (!arguments.has("--range")) {
    if (arguments.has("--clip")) throw UsageError("--clip needs --range");
    return std::nullopt;
  }
  // The other formats store the heights themselves as floats, so there are no codes to spread over
  // a range.
  if (format != HeightFormat::Png16 && format != HeightFormat::R16) {
    throw UsageError(std::string("--range applies to png16 and r16, not ") +
                     heightFormatName(format));
  }
  // kHeightmapCommand declares --range with two values and parseArguments enforces it, so both
  // elements exist.
  const std::vector<std::string> words = arguments.values("--range");
  const float low = parseFiniteFloat(words[0], "--range LOW");
  const float high = parseFiniteFloat(words[1], "--range HIGH");
  // Equal bounds would leave no span to spread the 65535 code steps over.
  if (!(low < high)) {
    throw UsageError("--range needs LOW below HIGH, not " + words[0] + " " + words[1]);
  }
  // For LOW 0 and HIGH 655.35, neighbouring codes are 0.01 apart.
  return HeightCodeRange{low, high, arguments.has("--clip")};
}

// lowest, highest and the range that spreads them over every code, one
// line each, ready to paste.
void printStats(const HeightStats& stats, std::FILE* to) {
  // Negated so that a NaN on either side also counts as no height.
  if (!(stats.lowest <= stats.highest)) throw std::runtime_error("no sample of the window has a height");
  // A flat window still needs LOW below HIGH.
  const float high = stats.lowest < stats.highest
                         ? stats.highest
                         : std::nextafter(stats.highest, std::numeric_limits<float>::infinity());
  std::fprintf(to, "lowest %s\nhighest %s\n--range %s %s\n", heightText(stats.lowest).c_str(),
               heightText(stats.highest).c_str(), heightText(stats.lowest).c_str(),
               heightText(high).c_str());
  std::fflush(to);
}

// The argument checks throw UsageError before the output is opened or anything is rendered. The
// one usage error that needs the render, a height outside --range, is translated from
// HeightOutOfRange.
int runHeightmap(const Arguments& arguments) {
  std::vector<std::string> words = arguments.positional;
  const bool stats = arguments.has("--stats");
  // --stats alone needs no OUT: it only prints.
  const bool writes = !(stats && words.size() == 4);
  // An empty OUT shifts the four numbers to words[1] to words[4], where both forms are read from
  // here on. With --stats, 4 arguments mean print only and 5 mean write as well; 3 fail the count
  // check below.
  if (!writes) words.insert(words.begin(), "");
  if (words.size() != 5) {
    throw UsageError("heightmap needs OUT XMIN YMIN WIDTH SIZE, " +
                     std::to_string(arguments.positional.size()) + " argument" +
                     (arguments.positional.size() == 1 ? "" : "s") + " given");
  }
  const std::string& out = words[0];
  std::optional<HeightFormat> format;
  if (const auto named = arguments.value("--format")) {
    format = formatNamed(*named);
    if (!format) {
      throw UsageError("unknown format '" + *named + "': use png16, r16, f32, tiff or exr");
    }
  } else if (writes) {
    format = formatOfName(out);
    if (!format) {
      throw UsageError("unknown format for '" + out +
                       "': name it .png, .r16, .raw, .f32, .tif, .tiff or .exr, or give --format");
    }
  }
  if (!writes && (format || arguments.has("--range") || arguments.has("--clip"))) {
    throw UsageError("--stats without OUT writes no file: --format, --range and --clip need OUT");
  }
  // When `writes` is true, the steps above have set `format` or thrown, so dereferencing it is
  // valid.
  const std::optional<HeightCodeRange> range = writes ? rangeOf(arguments, *format) : std::nullopt;
  const float xmin = parseFiniteFloat(words[1], "XMIN");
  const float ymin = parseFiniteFloat(words[2], "YMIN");
  const float width = parseFiniteFloat(words[3], "WIDTH");
  const auto size = parseWholeNumber(words[4], 1, kMaxPngSamples, "SIZE");
  // Finite values can still add up past the largest float: 3e38 + 3e38 is infinite.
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
    if (size < 2) throw UsageError("--shared-edges needs a SIZE of at least 2");
    window = sharedEdgesWindow(xmin, ymin, width, size);
    // The width of a shared-edges window may differ from the one checked above, so the far edges
    // are tested again.
    if (!std::isfinite(xmin + window.width) || !std::isfinite(ymin + window.width)) {
      throw UsageError("the window's far edges are not finite");
    }
  }
  struct stat info {};
  // stat fails for a name that does not exist yet, which is fine here; only an existing directory
  // is refused.
  if (writes && out != "-" && ::stat(out.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw UsageError("'" + out + "' is a directory");
  }

  WorkerPool pool(threadCount(arguments));
  ProgressLine progress(size);
  // The context holds pointers to the pool and the progress line, so both are declared before it
  // and outlive the render.
  RenderContext context;
  context.runner = &pool;
  context.scalar = runtimeConfig().scalar;
  context.cancel = &interruptionRequest();
  context.observer = &progress;
  if (!writes) {
    const HeightStats found = windowHeightStats(window, spiral, context);
    progress.finish();
    printStats(found, stdout);
    return 0;
  }
  // Opened before the render, so a bad name fails at once; nothing shows
  // under the name until commit().
  std::unique_ptr<ByteSink> output = openOutput(out);
  HeightStats found{};
  HeightmapOptions options;
  options.range = range;
  // `found` is filled during the render, so it is printed only after that has succeeded and the
  // output is committed.
  if (stats) options.stats = &found;
  try {
    renderHeightmap(window, spiral, *format, context, *output, options);
  } catch (const HeightOutOfRange& e) {
    // Throwing here leaves the function before commit(), so nothing appears under OUT's name.
    // `range` is dereferenced, so HeightOutOfRange must come only from a render that was given a
    // range.
    throw UsageError("the window " + words[1] + " " + words[2] + " " + words[3] + " " +
                     words[4] + " has at row " + std::to_string(e.row) + ", column " +
                     std::to_string(e.column) + " the height " + heightText(e.height) +
                     ", outside --range " + heightText(range->low) + " " +
                     heightText(range->high) + ": widen the range or give --clip");
  }
  progress.finish();
  output->commit();
  // The codes of a chosen range are read back with it: the note says how.
  if (range) std::fprintf(stderr, "terragram-export: %s: %s\n", out.c_str(), HeightCoder(*range).mapping().c_str());
  // When OUT is '-', standard output carries the image, and the numbers would corrupt it.
  if (stats) printStats(found, out == "-" ? stderr : stdout);
  return 0;
}

}  // namespace

// The name is lowered first, so `MAP.PNG` counts as png16.
std::optional<HeightFormat> formatOfName(const std::string& name) {
  const std::string n = lower(name);
  const auto endsWith = [&](const char* suffix) { return n.ends_with(suffix); };
  if (endsWith(".png")) return HeightFormat::Png16;
  if (endsWith(".r16") || endsWith(".raw")) return HeightFormat::R16;
  if (endsWith(".f32")) return HeightFormat::F32;
  if (endsWith(".tif") || endsWith(".tiff")) return HeightFormat::Tiff;
  if (endsWith(".exr")) return HeightFormat::Exr;
  return std::nullopt;
}

// Compares with heightFormatName, so that the names accepted here and those shown in messages are
// the same. The match is exact, without lowering, and a new format has to join this list before
// --format accepts it.
std::optional<HeightFormat> formatNamed(const std::string& word) {
  for (HeightFormat f : {HeightFormat::Png16, HeightFormat::R16, HeightFormat::F32,
                         HeightFormat::Tiff, HeightFormat::Exr}) {
    if (word == heightFormatName(f)) return f;
  }
  return std::nullopt;
}

// The specs at the end must cover the options runHeightmap reads, since parseArguments refuses
// unknown ones; --help and --threads are added there. rangeOf relies on the 2 given for --range.
const Subcommand kHeightmapCommand = {
    "heightmap",
    "OUT XMIN YMIN WIDTH SIZE [--spiral log|lin] [--format png16|r16|f32|tiff|exr]\n"
    "         [--shared-edges] [--range LOW HIGH [--clip]] [--stats]\n"
    "   or: terragram-export heightmap --stats XMIN YMIN WIDTH SIZE [--spiral log|lin]\n"
    "         [--shared-edges]",
    "write a window's heights for game engines and GIS programs",
    "The window and its SIZE x SIZE samples (1 to 65535) are the map command's:\n"
    "rows follow x, columns follow y; every format has row 0 first, as the\n"
    "map's PNG. OUT '-' is standard output. The format comes from OUT's\n"
    "extension unless --format names it:\n"
    "  .png         png16: 16-bit greyscale PNG of the height codes\n"
    "  .r16, .raw   r16: the height codes, little-endian 16-bit, row after row\n"
    "  .f32         f32: the heights, little-endian float32, row after row\n"
    "  .tif, .tiff  tiff: float32 GeoTIFF, north up: easting y, northing -x\n"
    "  .exr         exr: OpenEXR, one float32 channel Y (Godot, Houdini)\n"
    "Height codes: height = code / 16 - 2048, the same for every window, or with\n"
    "--range: height = LOW + code * (HIGH - LOW) / 65535, which the PNG's text\n"
    "and a note on standard error state.\n"
    "\n"
    "Options:\n"
    "  --spiral S        log (default) or lin, as the map command's spiral\n"
    "  --format F        png16, r16, f32, tiff or exr, whatever OUT's name\n"
    "  --shared-edges    SIZE samples from the first edge to the far edge inclusive,\n"
    "                    so that neighbouring windows share their borders (e.g. 1025)\n"
    "  --range LOW HIGH  png16 and r16: codes 0 to 65535 for heights LOW to HIGH;\n"
    "                    one range for a whole set of tiles keeps them seamless.\n"
    "                    A height outside it is an error (status 2, no file)\n"
    "  --clip            with --range: clamp heights outside it to code 0 or 65535\n"
    "  --stats           print the window's lowest and highest height and the\n"
    "                    --range that uses every code (to standard error when OUT\n"
    "                    is '-'); without OUT, only print them\n",
    {{"--spiral", true}, {"--format", true}, {"--shared-edges", false}, {"--range", true, 2},
     {"--clip", false}, {"--stats", false}},
    &runHeightmap,
};

}  // namespace terragram::exporter
