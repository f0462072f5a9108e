/*
 * Defines the version text as a constant array.
 */
#include "shell/version.h"

namespace terragram {

// Eleven characters and the terminating null exactly fill the 12 elements; longer text needs a
// larger size.
const char vnum[12] = "0.3.02g6-03";

}  // namespace terragram
