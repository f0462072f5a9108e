// terragram-export's command line: a subcommand, its arguments and ordinary
// long options. Parsing is a pure function of the words, so every rule is
// testable without running anything; a mistake is a UsageError, which the
// program reports with exit status 2.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace terragram::exporter {

// Bad input: the message names the word and what was expected.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A long option a subcommand accepts ("--zooms"), with or without a value.
// An option of more than one value ("--range LOW HIGH") takes them as the
// words that follow it.
struct OptionSpec {
  const char* name;
  bool takesValue;
  unsigned valueCount = 1;
};

// The words after the subcommand's name, split into positional arguments
// and options. An option's value follows it or an equals sign
// ("--threads 4", "--threads=4"); "--" ends the options; "-" alone is a
// positional argument (standard output or input).
struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // name -> value ("" for a flag)
  std::map<std::string, std::vector<std::string>> valueLists;  // every value of each option
  bool help = false;                           // --help was given

  bool has(const std::string& name) const { return options.count(name) != 0; }
  // The option's (first) value.
  std::optional<std::string> value(const std::string& name) const;
  // All of its values, none if it was not given.
  std::vector<std::string> values(const std::string& name) const;
};

// `specs` are the subcommand's own options; --help and --threads are
// always accepted. A repeated option is an error.
Arguments parseArguments(const std::vector<std::string>& words,
                         const std::vector<OptionSpec>& specs);

// A whole number in [min, max], decimal digits only. `what` names the
// option or argument in the message.
unsigned long long parseWholeNumber(const std::string& text, unsigned long long min,
                                    unsigned long long max, const std::string& what);

// A finite number the way the map command reads it.
float parseFiniteFloat(const std::string& text, const std::string& what);

// --threads: 1 to 256, by default one per hardware thread.
unsigned threadCount(const Arguments& arguments);

}  // namespace terragram::exporter
