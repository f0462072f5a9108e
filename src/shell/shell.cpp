#include "shell/shell.h"

#include <cstddef>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>

#include "run/interruption.h"
#include "input/conversions.h"
#include "shell/colour_test.h"
#include "shell/map.h"
#include "platform/signals.h"
#include "shell/standard_output.h"
#include "shell/help_texts.h"
#include "platform/version.h"

namespace terragram {

bool Continue = true;
input_trie commands;

namespace {

// Every message of the shell is written whole and flushed at once; output
// that fails ends the run (OutputFailure).
void out(const std::string& text) {
  std::cout << text << std::flush;
  checkStandardOutput();
}

// "[a:b:]": every token followed by ':' between brackets.
std::string bracketed(const std::vector<std::string>& tokens, std::size_t first = 0) {
  std::string text = "[";
  for (std::size_t i = first; i < tokens.size(); ++i) text += tokens[i] + ":";
  return text + "]";
}

// The dispatcher invokes a command when more than argC tokens (the command
// word included) are present; a negative argC can never be satisfied.
bool enoughTokens(std::size_t count, const functdata& record) {
  return record.argC >= 0 && count > static_cast<std::size_t>(record.argC);
}

// Standard input that cannot be read. Like OutputFailure, not a
// std::runtime_error: it ends the run, it is not one bad line among others.
class InputFailure : public std::exception {
 public:
  explicit InputFailure(int error)
      : message_(std::string("standard input: ") + std::strerror(error)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Where Ctrl-C stopped a command typed at the prompt. The carriage return
// and erase take the terminal's "^C" echo off the line first.
constexpr const char* kInterruptedText = "\r\x1b[KInterrupted\n";

bool isExecute(const functdata& record) {
  using Handler = void (*)(std::vector<std::string>);
  const Handler* handler = record.call.target<Handler>();
  return handler != nullptr && *handler == &executeCommand;
}

}  // namespace

void fillCommands() {
  // The records live until the program ends; the trie only points at them.
  static functdata records[] = {
      {&helpCommand, 0, "Get help"},
      {&quitCommand, 0, "Quit"},
      {&echoCommand, 0, "Echo inputs"},
      {&executeCommand, 1, "Execute Command (Very sophisticated no-op)"},
      {&probeCommand, 0, "Print/Probe input trie"},
      {&genMap, 5, "Draw map (filename left upper width resolution)"},
      {&colourTest, 1, "Test colors (<output>.png)"},
  };
  commands.insert({{"h", &records[0]},
                   {"q", &records[1]},
                   {"e", &records[2]},
                   {"x", &records[3]},
                   {"p", &records[4]},
                   {"m", &records[5]},
                   {"t", &records[6]}});
}

void runCommand(input_trie commands, std::string in) {
  if (in.empty()) return;
  std::vector<std::string> inList = tokenizeInput(std::move(in));
  inList[0] = toLower(std::move(inList[0]));
  int len = 0;
  functdata* found = commands.longestPrefix(toLower(inList[0]), &len);
  if (found == nullptr) {
    out("Nothing found for " + inList[0] + "\n");
    return;
  }
  if (enoughTokens(inList.size(), *found)) {
    (*found)(std::move(inList));
    return;
  }
  out("Please specify all " + std::to_string(found->argC) + " arguments for " + inList[0] +
      "\narguments recieved: " + bracketed(inList) + "\n");
}

void helpCommand(std::vector<std::string> inList) {
  if (inList.size() < 2) {
    out(iHelpStr);
    return;
  }
  const std::string word = toLower(inList[1]);
  int len = 0;
  const functdata* found = commands.longestPrefix(word, &len);
  out(found != nullptr ? found->help + "\n" : "Nothing found for " + word + "\n");
}

void quitCommand(std::vector<std::string>) { Continue = false; }

void echoCommand(std::vector<std::string> inList) { out(bracketed(inList) + "\n"); }

// Runs the command line held in the arguments. A target word that selects
// this command again would run it on the list without its first token, once
// per leading word; the chain is walked here instead of recursing, so a line
// of many such words costs one pass and one copy.
void executeCommand(std::vector<std::string> inList) {
  std::size_t first = 1;  // position of the target word
  while (first < inList.size()) {
    const std::string& word = inList[first];
    int len = 0;
    functdata* found = commands.longestPrefix(toLower(word), &len);
    if (found == nullptr) {
      out("Nothing found for " + toLower(word) + "\n");
      return;
    }
    const std::size_t count = inList.size() - first;
    if (!enoughTokens(count, *found)) {
      out("Please specify all " + std::to_string(found->argC) + " arguments for " + word +
          "\nTokens received (e notation): \n" + bracketed(inList, first) + "\n");
      return;
    }
    if (!isExecute(*found)) {
      inList.erase(inList.begin(), inList.begin() + static_cast<std::ptrdiff_t>(first));
      (*found)(std::move(inList));
      return;
    }
    ++first;
  }
}

void probeCommand(std::vector<std::string> inList) {
  if (inList.size() >= 2) {
    const std::string& word = inList[1];
    int len = 0;
    const functdata* found = commands.longestPrefix(toLower(word), &len);
    if (found == nullptr) {
      out(std::to_string(len) + ";Nothing found for " + toLower(word) + "\n");
      return;
    }
    out("Matched \"" + word.substr(0, static_cast<std::size_t>(len)) + "\"\n" + found->help +
        " [takes " + std::to_string(found->argC) + "]" + (found->call ? " " : "!") + "\n");
    return;
  }
  const bool longListing = inList[0].size() > 1 && inList[0][1] == 'l';
  const std::vector<input_trie::node> index = commands.getIndex();
  const auto entry = [](const input_trie::slot& s) {
    return std::to_string(s.first) + (s.second != nullptr ? "* " : "  ");
  };
  for (std::size_t n = 0; n < index.size(); ++n) {
    out(std::to_string(n) + ": ");
    for (std::size_t j = 0; j < 128; ++j) {
      const input_trie::slot& s = index[n][j];
      if (s.first == 0 && s.second == nullptr) continue;
      out((j == 0 ? '/' : static_cast<char>(j)) + entry(s));
    }
    out("\n");
    if (!longListing) continue;
    for (std::size_t j = 0; j < 128; ++j) {
      out(entry(index[n][j]));
      if (j % 16 == 15) out("\n");
    }
    out("\n");
  }
}

void interactiveLoop(LineSource& source, bool displayPrompt) {
  std::string in;
  // A person at a terminal stops a command with Ctrl-C, not the session.
  std::optional<SigintInterrupts> interrupts;
  if (source.interactive()) interrupts.emplace();
  while (Continue) {
    while (source.good() && Continue) {
      try {
        if (!source.readLine(displayPrompt ? "> " : "", in)) continue;
        if (in.empty()) continue;
        interruptionRequest().store(false);  // a Ctrl-C from before is spent
        runCommand(commands, in);
      } catch (const Cancelled&) {
        out(kInterruptedText);
      } catch (const std::runtime_error& e) {
        out(std::string("Failed to read input. ") + e.what() + "\n");
      } catch (const std::exception& e) {
        out(std::string("Unknown error: ") + e.what() + "\n");
        throw;
      } catch (...) {
        out("Unknown error\n");
        throw;
      }
    }
    if (source.atEnd()) {
      if (const int error = source.readError(); error != 0) throw InputFailure(error);
      out("\n");
      return;
    }
    source.clear();
  }
}

namespace {

struct Options {
  bool displayPrompt = true;          // -q clears
  bool echoScripted = false;          // -v sets
  bool continueAfter = false;         // -c sets
  std::vector<std::string> scripted;  // every argument not starting with '-'
};

// Reads the option letters; -h and -V write their texts right away.
Options scanArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.empty() || arg[0] != '-') {
      options.scripted.push_back(arg);
      continue;
    }
    for (std::size_t k = 1; k < arg.size(); ++k) {
      switch (arg[k]) {
        case 'q':
          options.displayPrompt = false;
          break;
        case 'h':
          out(HelpStr);
          Continue = false;
          break;
        case 'v':
          options.echoScripted = true;
          break;
        case 'V':
          out(std::string("Version ") + vnum + "\n");
          Continue = false;
          break;
        case 'c':
          options.continueAfter = true;
          break;
        default:
          break;
      }
    }
  }
  return options;
}

int run(int argc, char** argv, LineSource& source) {
  fillCommands();
  const Options options = scanArguments(argc, argv);
  Continue = Continue && options.scripted.empty();
  for (const std::string& line : options.scripted) {
    if (options.echoScripted && options.displayPrompt) out("> " + line + "\n");
    runCommand(commands, line);
  }
  Continue = Continue || options.continueAfter;
  interactiveLoop(source, options.displayPrompt);
  return 0;
}

}  // namespace

int shellMain(int argc, char** argv, LineSource& source) {
  prepareStandardStreams();
  try {
    const int status = run(argc, argv, source);
    flushStandardOutput();
    return status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "terragram: " << e.what() << std::endl;
  } catch (...) {
    std::cout.flush();
    std::cerr << "terragram: unknown error" << std::endl;
  }
  return 1;
}

int shellMain(int argc, char** argv) {
  StreamLineSource source;
  return shellMain(argc, argv, source);
}

}  // namespace terragram
