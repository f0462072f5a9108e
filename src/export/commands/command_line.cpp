/*
 * Turns the command's words into Arguments and reads numbers out of them. parseArguments sorts the
 * words into positionals and options by the subcommand's specs, without interpreting the values;
 * the command then fetches texts by name and passes them to parseWholeNumber or parseFiniteFloat,
 * or lets threadCount do both. Input that breaks a rule ends in a UsageError.
 */
#include "export/commands/command_line.h"

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>


namespace terragram::exporter {

std::optional<std::string> Arguments::value(const std::string& name) const {
  const auto found = options.find(name);
  if (found == options.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> Arguments::values(const std::string& name) const {
  const auto found = valueLists.find(name);
  if (found == valueLists.end()) return {};
  return found->second;
}

Arguments parseArguments(const std::vector<std::string>& words,
                         const std::vector<OptionSpec>& specs) {
  std::vector<OptionSpec> all = specs;
  all.push_back({"--help", false});
  all.push_back({"--threads", true});
  Arguments parsed;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (optionsEnded || word.size() < 2 || word[0] != '-') {
      parsed.positional.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = word;
    std::optional<std::string> inlineValue;
    // Only words with two dashes are split, and at the first `=`, so `--format=a=b` gives the
    // value `a=b`.
    if (const auto eq = word.find('='); word.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = word.substr(0, eq);
      inlineValue = word.substr(eq + 1);
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : all) {
      if (name == s.name) spec = &s;
    }
    if (spec == nullptr) {
      // A negative number is an argument (a window may start at -2000).
      const char* begin = word.c_str();
      char* end = nullptr;
      // strtod must use up the whole word: `-2000` becomes positional, `-20x` stays an unknown
      // option. The specs were searched first, so a known option wins.
      std::strtod(begin, &end);
      if (end != begin && *end == '\0') {
        parsed.positional.push_back(word);
        continue;
      }
      throw UsageError("unknown option '" + word + "'");
    }
    if (parsed.options.count(name) != 0) throw UsageError("option " + name + " given twice");
    if (!spec->takesValue) {
      if (inlineValue) throw UsageError("option " + name + " takes no value");
      parsed.options[name] = "";
      if (name == "--help") parsed.help = true;
      continue;
    }
    if (spec->valueCount > 1) {
      const std::string count = std::to_string(spec->valueCount);
      if (inlineValue) {
        throw UsageError("option " + name + " takes " + count + " values as separate words");
      }
      // For `--range -10 20` at i = 0 of 3 words, 2 words remain and 2 are needed, which passes.
      // The values are taken as they stand, so a leading minus does not make them options.
      if (words.size() - 1 - i < spec->valueCount) {
        throw UsageError("option " + name + " needs " + count + " values");
      }
      std::vector<std::string>& values = parsed.valueLists[name];
      values.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    words.begin() + static_cast<std::ptrdiff_t>(i + 1 + spec->valueCount));
      // Skips the values; the loop's own ++i then moves to the word after them.
      i += spec->valueCount;
      parsed.options[name] = values.front();
      continue;
    }
    if (!inlineValue) {
      if (i + 1 == words.size()) throw UsageError("option " + name + " needs a value");
      inlineValue = words[++i];
    }
    parsed.options[name] = *inlineValue;
    // Stored in both maps, so that value() and values() agree for an option with a single value.
    parsed.valueLists[name] = {*inlineValue};
  }
  return parsed;
}

unsigned long long parseWholeNumber(const std::string& text, unsigned long long min,
                                    unsigned long long max, const std::string& what) {
  const std::string expected =
      what + " needs a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
      ", not '" + text + "'";
  // The largest 64-bit number, 18446744073709551615, has 20 digits. Longer text is refused,
  // leading zeros included, and from_chars below reports the 20-digit numbers that do not fit.
  if (text.empty() || text.size() > 20) throw UsageError(expected);
  for (char c : text) {
    if (c < '0' || c > '9') throw UsageError(expected);
  }
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    throw UsageError(expected);
  }
  return value;
}

float parseFiniteFloat(const std::string& text, const std::string& what) {
  // The map command's reading (formatted extraction), but the whole word
  // must be the number.
  std::istringstream stream(text);
  float value = 0;
  stream >> value;
  // Extraction stops at the first character that does not fit, so `1.5x` leaves `x` behind and
  // fails. Leading blanks would be skipped by `>>`, which is why the first character is tested as
  // well.
  const bool whole = !stream.fail() && stream.peek() == std::char_traits<char>::eof();
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || !whole ||
      !std::isfinite(value)) {
    throw UsageError(what + " needs a finite number, not '" + text + "'");
  }
  return value;
}

unsigned threadCount(const Arguments& arguments) {
  if (const auto text = arguments.value("--threads")) {
    return static_cast<unsigned>(parseWholeNumber(*text, 1, 256, "--threads"));
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  // hardware_concurrency() returns 0 when the count is unknown.
  return hardware == 0 ? 1 : hardware;
}

}  // namespace terragram::exporter
