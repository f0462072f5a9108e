// The fixed texts: the usage text of the -h option and the command overview
// written by the help command.
#pragma once

namespace terragram {

extern const char HelpStr[868];
extern const char iHelpStr[311];

}  // namespace terragram
