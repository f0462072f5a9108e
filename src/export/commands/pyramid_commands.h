// The pyramid, merge and site subcommands, for the table in subcommands.cpp.
#pragma once

#include "export/commands/subcommands.h"

namespace terragram::exporter {

Subcommand pyramidSubcommand();
Subcommand mergeSubcommand();
Subcommand siteSubcommand();

}  // namespace terragram::exporter
