// The table of terragram-export's subcommands. Each subcommand owns its
// arguments and options; the program's entry point only finds it by name,
// prints the help texts and turns failures into exit statuses.
#pragma once

#include <string>
#include <vector>

#include "export/commands/command_line.h"

namespace terragram::exporter {

struct Subcommand {
  const char* name;      // "pyramid"
  const char* synopsis;  // what follows the name: "OUT XMIN YMIN WIDTH --zooms A-B [OPTION]..."
  const char* summary;   // one line for the program's --help
  const char* details;   // the subcommand's --help text after its usage line
  std::vector<OptionSpec> options;
  // Does the work; returns the exit status. Throws UsageError on bad input
  // (exit status 2) and any other std::exception on failure (exit status 1).
  int (*run)(const Arguments& arguments);
};

// Every subcommand, in the order the help lists them.
const std::vector<Subcommand>& subcommands();

// The whole program: `words` are the arguments after the program's name.
// Writes help, version and error messages; returns the exit status.
int runExport(const std::vector<std::string>& words);

}  // namespace terragram::exporter
