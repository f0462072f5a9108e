/*
 * Gathers the subcommands' descriptions into one table, built on the first call and then shared by
 * name lookup and help text.
 */
#include "export/commands/heightmap_command.h"
#include "export/commands/pyramid_commands.h"
#include "export/commands/subcommands.h"

namespace terragram::exporter {

const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {kHeightmapCommand, pyramidSubcommand(),
                                                mergeSubcommand(), siteSubcommand()};
  return table;
}

}  // namespace terragram::exporter
