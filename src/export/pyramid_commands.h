// The pyramid and merge subcommands, for the table in subcommands.cpp.
#pragma once

#include "export/subcommands.h"

namespace terragram::exporter {

Subcommand pyramidSubcommand();
Subcommand mergeSubcommand();

}  // namespace terragram::exporter
