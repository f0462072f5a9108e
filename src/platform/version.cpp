#include "platform/version.h"

#include "terragram/version.h"

namespace terragram {

// The build fills the string in from the project version.
static_assert(sizeof(TERRAGRAM_VNUM) == sizeof(vnum), "the version string is 11 characters");
const char vnum[12] = TERRAGRAM_VNUM;

}  // namespace terragram
