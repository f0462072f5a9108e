/*
 * Builds the list of subcommands on the first call; later calls return a reference to the same
 * list, in the order written here.
 */
#include "export/heightmap_command.h"
#include "export/pyramid_commands.h"
#include "export/subcommands.h"

namespace terragram::exporter {

const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {kHeightmapCommand, pyramidSubcommand(),
                                                mergeSubcommand(), siteSubcommand()};
  return table;
}

}  // namespace terragram::exporter
