// The command shell: the command table, the built-in commands, dispatch of
// one command line, the option scan and the scripted and interactive loops.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "input/input.h"
#include "input/line_source.h"

namespace terragram {

// The interactive loop runs while this is true; the quit command clears it.
extern bool Continue;

// The command table, filled by fillCommands().
extern input_trie commands;

// Stores the seven commands in `commands`. The records live for the whole
// run; calling this again stores the same records.
void fillCommands();

// Tokenizes one command line, lowercases the command word, finds the command
// by longest stored prefix and invokes it when enough arguments follow, or
// reports what is missing. Errors raised by the command pass through.
void runCommand(input_trie commands, std::string in);

// The built-in commands; each takes the whole token list, command word first.
void helpCommand(std::vector<std::string> inList);
void quitCommand(std::vector<std::string> inList);
void echoCommand(std::vector<std::string> inList);
void executeCommand(std::vector<std::string> inList);
void probeCommand(std::vector<std::string> inList);

// Reads and dispatches lines while Continue is true; writes a newline at the
// end of input. Runtime errors are reported and the loop goes on; any other
// error is reported on standard output and thrown on.
void interactiveLoop(LineSource& source, bool displayPrompt);

// The whole program: options, scripted commands, interactive loop. Returns
// the exit status; a fatal error is reported on standard error with status 1.
int shellMain(int argc, char** argv, LineSource& source);
int shellMain(int argc, char** argv);

}  // namespace terragram
