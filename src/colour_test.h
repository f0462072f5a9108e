// The colour test command: prints every palette as the source of the
// built-in table and writes a 256 x 16 RGB swatch of them.
#pragma once

#include <string>
#include <vector>

namespace terragram {

// Token list: command word, output file name; further tokens are ignored.
void colourTest(std::vector<std::string> inList);

}  // namespace terragram
