/*
 * Builds the swatch in memory while printing the same colours as source text, then encodes those
 * pixels as a PNG. The table goes to standard output before the file is opened, so it appears even
 * when the name cannot be used.
 */
#include "shell/colour_test.h"

#include <cstdint>
#include <iostream>
#include <memory>

#include "image/output_file.h"
#include "image/png_writer.h"
#include "map/palette.h"

namespace terragram {

namespace {
constexpr int kSwatchWidth = 256;
constexpr int kEntriesPerLine = 64;
}  // namespace

std::vector<unsigned char> printColourTable(std::ostream& out) {
  std::vector<unsigned char> swatch(static_cast<std::size_t>(numMaps) * kSwatchWidth * 3);
  out << "unsigned char cmap[" << numMaps << "][256][3] = {\n";
  for (short i = 0; i < numMaps; ++i) {
    const png::palette colours = genColorMap(i);
    out << '{';
    for (int x = 0; x < kSwatchWidth; ++x) {
      const png::color& c = colours[x];
      // Three bytes per pixel, row by row: palette 2, entry 5 starts at byte (2 * 256 + 5) * 3 =
      // 1551.
      unsigned char* pixel = &swatch[(static_cast<std::size_t>(i) * kSwatchWidth + x) * 3];
      pixel[0] = c.red;
      pixel[1] = c.green;
      pixel[2] = c.blue;
      // Converted to int so that the stream prints numbers, not characters.
      out << '{' << int{c.red} << ',' << int{c.green} << ',' << int{c.blue} << "},";
      if (x % kEntriesPerLine == kEntriesPerLine - 1) out << '\n';
    }
    out << "},\n";
  }
  out << "};\n";
  out.flush();
  return swatch;
}

void colourTest(std::vector<std::string> inList) {
  const std::vector<unsigned char> swatch = printColourTable(std::cout);
  // The name is used exactly as given: no extension is added or required.
  const std::unique_ptr<ByteSink> sink = openOutputFile(inList.at(1));
  PngWriter writer(*sink, kSwatchWidth, static_cast<std::uint32_t>(numMaps));
  writer.writeRows(swatch.data(), static_cast<std::size_t>(numMaps));
  writer.finish();
  // Last, once finish has completed the image.
  sink->commit();
}

}  // namespace terragram
