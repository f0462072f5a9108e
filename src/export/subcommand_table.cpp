#include "export/subcommands.h"

namespace terragram::exporter {

const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {};
  return table;
}

}  // namespace terragram::exporter
