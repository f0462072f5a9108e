// Entry point of terragram-export: files for other programs, one
// subcommand per kind (export/subcommands.h).
#include <string>
#include <vector>

#include "export/commands/subcommands.h"

int main(int argc, char** argv) {
  return terragram::exporter::runExport(std::vector<std::string>(argv + 1, argv + argc));
}
