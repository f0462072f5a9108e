// cmap: the built-in palette table, [slot][palette index][red, green, blue].
// Its source, cmap.cpp, is the colour test's printout; slots 7 to 14 are the
// ones genColorMap reads.
#pragma once

namespace terragram {

extern const unsigned char cmap[16][256][3];

}  // namespace terragram
