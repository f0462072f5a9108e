/*
 * Turns the program's words into an exit status. The first word selects the help, the version or a
 * subcommand from the table; the remaining words are parsed against that subcommand's options and
 * passed to its run function. Bad input can surface while parsing or while running, and both paths
 * end in the same message and status 2. Requested text goes to standard output, errors to standard
 * error.
 */
#include "export/commands/subcommands.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "run/interruption.h"
#include "platform/signals.h"
#include "terragram/version.h"

namespace terragram::exporter {
namespace {

constexpr const char* kProgram = "terragram-export";

const Subcommand* findSubcommand(const std::string& name) {
  for (const Subcommand& s : subcommands()) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

std::string programHelp() {
  std::string text =
      "Usage: terragram-export SUBCOMMAND [ARGUMENT]... [OPTION]...\n"
      "Writes terragram's maps as files for other programs.\n"
      "\n"
      "Subcommands:\n";
  for (const Subcommand& s : subcommands()) {
    std::string name = s.name;
    // Pads to a column of 10 but keeps at least one space: "heightmap" (9 letters) gets one, and a
    // 12-letter name would grow to 13.
    name.resize(std::max<std::size_t>(name.size() + 1, 10), ' ');
    text += "  " + name + s.summary + "\n";
  }
  text +=
      "\n"
      "Options of every subcommand:\n"
      "  --threads N   worker threads, 1 to 256 (default: one per hardware thread)\n"
      "  --help        print the subcommand's help and exit\n"
      "\n"
      "  terragram-export --help      print this text and exit\n"
      "  terragram-export --version   print the version and exit\n"
      "\n"
      "'terragram-export SUBCOMMAND --help' describes one subcommand.\n"
      "Exit status: 0 done, 1 failed (e.g. a write), 2 bad input.\n";
  return text;
}

std::string subcommandHelp(const Subcommand& s) {
  return "Usage: terragram-export " + std::string(s.name) + " " + s.synopsis + "\n" + s.summary +
         "\n\n" + s.details +
         "  --threads N   worker threads, 1 to 256 (default: one per hardware thread)\n"
         "  --help        print this text and exit\n";
}

int print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // Flushing here makes a failed write, such as to a full disk, show in the exit status instead of
  // passing unnoticed.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int usageFailure(const std::string& message, const std::string& helpCommand) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, message.c_str(),
               helpCommand.c_str());
  return 2;
}

}  // namespace

int runExport(const std::vector<std::string>& words) {
  if (words.empty()) return usageFailure("a subcommand is needed", kProgram);
  const std::string& first = words.front();
  if (first == "--help" || first == "-h") return print(programHelp());
  if (first == "--version" || first == "-V") {
    return print(std::string(kProgram) + " " + TERRAGRAM_VNUM + "\n");
  }
  const Subcommand* subcommand = findSubcommand(first);
  if (subcommand == nullptr) {
    // rfind from position 0 tests only the start of the word, so "-x" is reported as an option and
    // "x" as a subcommand.
    const std::string what = first.rfind("-", 0) == 0 ? "unknown option '" : "unknown subcommand '";
    return usageFailure(what + first + "'", kProgram);
  }
  const std::string helpCommand = std::string(kProgram) + " " + subcommand->name;
  Arguments arguments;
  try {
    arguments = parseArguments({words.begin() + 1, words.end()}, subcommand->options);
    if (arguments.help) return print(subcommandHelp(*subcommand));
    threadCount(arguments);  // checks --threads before any work starts
  } catch (const UsageError& e) {
    return usageFailure(e.what(), helpCommand);
  }
  // Installed only once the arguments have been accepted, so help and usage errors end without
  // touching signal handling.
  installTerminationHandlers();
  try {
    return subcommand->run(arguments);
  } catch (const UsageError& e) {
    // This handler has to stay ahead of the std::exception one, which would report bad input with
    // status 1.
    return usageFailure(e.what(), helpCommand);
  } catch (const Cancelled&) {
    std::fprintf(stderr, "%s: interrupted\n", kProgram);
    // 128 plus 2, the number of SIGINT: the status shells report for a program ended by Ctrl-C.
    return 130;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 1;
  }
}

}  // namespace terragram::exporter
