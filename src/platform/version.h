// The version string written by the -V option.
#pragma once

namespace terragram {

extern const char vnum[12];

}  // namespace terragram
