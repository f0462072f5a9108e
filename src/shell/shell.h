// The command shell: the command table, the built-in commands, dispatch of
// one command line, the option scan and the scripted and interactive loops.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "input/input.h"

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

// Where the interactive loop gets its lines from. The stream source reads
// standard input; a terminal source with line editing can take its place.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // Shows `prompt` (when not empty) and reads one line without its newline.
  // Returns false when no line could be read.
  virtual bool readLine(std::string_view prompt, std::string& line) = 0;
  // No read has failed since the last clear().
  virtual bool good() = 0;
  // The end of input has been reached.
  virtual bool atEnd() = 0;
  // Forgets a failure so that reading can resume.
  virtual void clear() = 0;
};

// Reads lines from std::cin and writes prompts to std::cout.
class StreamLineSource : public LineSource {
 public:
  bool readLine(std::string_view prompt, std::string& line) override;
  bool good() override;
  bool atEnd() override;
  void clear() override;
};

// Reads and dispatches lines while Continue is true; writes a newline at the
// end of input. Runtime errors are reported and the loop goes on; any other
// error is reported on standard output and thrown on.
void interactiveLoop(LineSource& source, bool displayPrompt);

// The whole program: options, scripted commands, interactive loop. Returns
// the exit status; a fatal error is reported on standard error with status 1.
int shellMain(int argc, char** argv, LineSource& source);
int shellMain(int argc, char** argv);

}  // namespace terragram
