// The colour test command: prints every palette as the source of the
// built-in table and writes a 256 x 16 RGB swatch of them.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace terragram {

// Token list: command word, output file name; further tokens are ignored.
void colourTest(std::vector<std::string> inList);

// Prints the table source (82 lines) to out and returns the swatch's pixels:
// 16 rows of 256 RGB triples, row i showing palette type i.
std::vector<unsigned char> printColourTable(std::ostream& out);

}  // namespace terragram
