// terragram-export heightmap: one window's shaped heights as a 16-bit PNG,
// a RAW R16 or float32 file, or a float32 GeoTIFF (formats/heightmap.h).
#pragma once

#include <optional>
#include <string>

#include "export/commands/subcommands.h"
#include "formats/heightmap.h"

namespace terragram::exporter {

// The format a name's extension asks for: .png, .r16/.raw, .f32, .tif/.tiff
// (any case); none for another name or "-".
std::optional<HeightFormat> formatOfName(const std::string& name);

// --format's value: png16, r16, f32 or tiff.
std::optional<HeightFormat> formatNamed(const std::string& word);

extern const Subcommand kHeightmapCommand;

}  // namespace terragram::exporter
