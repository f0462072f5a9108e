#include "export/heightmap_command.h"
#include "export/subcommands.h"

namespace terragram::exporter {

const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {kHeightmapCommand};
  return table;
}

}  // namespace terragram::exporter
