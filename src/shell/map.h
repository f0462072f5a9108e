// The map command: renders one square terrain map to a PNG file or stream.
#pragma once

#include <string>
#include <vector>

namespace terragram {

// Token list: command word, output name, xmin, ymin, width, tileSize.
void genMap(std::vector<std::string> inList);

}  // namespace terragram
