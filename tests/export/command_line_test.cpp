// terragram-export's command line: the parser's rules as a table, and the
// program's help, version and failures as the built binary gives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export/commands/command_line.h"
#include "../e2e/run_binary.h"

namespace terragram::exporter {
namespace {

// Option table shared by the parser tests: a name, whether it takes a value, and how many when
// that isn't one. The three rows cover one value, a bare flag and two values.
const std::vector<OptionSpec> kSpecs = {{"--zooms", true}, {"--dem", false}, {"--range", true, 2}};

TEST(ExportCommandLine, SplitsPositionalArgumentsAndOptions) {
  // "-2000" and "-1e3" start with a dash but read as numbers, so they stay positional; "--x" does
  // so because it follows the bare "--".
  const Arguments a = parseArguments(
      {"out.pmtiles", "-2000", "--zooms", "0-3", "-1e3", "--dem", "--threads=3", "--", "--x", "-"},
      kSpecs);
  EXPECT_EQ(a.positional, (std::vector<std::string>{"out.pmtiles", "-2000", "-1e3", "--x", "-"}));
  EXPECT_EQ(a.value("--zooms"), "0-3");
  EXPECT_TRUE(a.has("--dem"));
  // --threads is not in kSpecs, yet the parser accepts it, here in its "=" form, and threadCount
  // reads it back.
  EXPECT_EQ(threadCount(a), 3u);
  EXPECT_FALSE(a.help);
  EXPECT_EQ(a.values("--zooms"), (std::vector<std::string>{"0-3"}));
  // An option in the table that was not given yields an empty list, not an error.
  EXPECT_EQ(a.values("--range"), (std::vector<std::string>{}));
}

// An option of two values takes the next two words, even ones that look
// like options or numbers.
TEST(ExportCommandLine, OptionOfTwoValuesTakesTheNextTwoWords) {
  // The first "--dem" is consumed as the second value of --range, so "7" is positional again and
  // the last "--dem" alone sets the flag.
  const Arguments a = parseArguments({"out", "--range", "-5", "--dem", "7", "--dem"}, kSpecs);
  EXPECT_EQ(a.values("--range"), (std::vector<std::string>{"-5", "--dem"}));
  // For an option of several values, value() gives the first.
  EXPECT_EQ(a.value("--range"), "-5");
  EXPECT_EQ(a.positional, (std::vector<std::string>{"out", "7"}));
  EXPECT_TRUE(a.has("--dem"));
}

TEST(ExportCommandLine, RefusesBadWordsWithTheirName) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // The two spellings count as the same option, so "--zooms 1-2 --zooms=3-4" is a repeat.
  const Case cases[] = {
      {{"--zoom", "3"}, "unknown option '--zoom'"},
      {{"-z"}, "unknown option '-z'"},
      {{"--zooms"}, "option --zooms needs a value"},
      {{"--dem=1"}, "option --dem takes no value"},
      {{"--zooms", "1-2", "--zooms=3-4"}, "option --zooms given twice"},
      {{"--range", "1"}, "option --range needs 2 values"},
      {{"--range"}, "option --range needs 2 values"},
      {{"--range=1", "2"}, "option --range takes 2 values as separate words"},
      {{"--range", "1", "2", "--range", "3", "4"}, "option --range given twice"},
  };
  for (const Case& c : cases) {
    try {
      parseArguments(c.words, kSpecs);
      // Reached when parsing did not throw; the failure is recorded without ending the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << c.message << ": no error";
    } catch (const UsageError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(ExportCommandLine, NumbersAreWholeAndInRange) {
  EXPECT_EQ(parseWholeNumber("256", 1, 256, "--threads"), 256u);
  // Just outside both bounds, then empty, signed, padded and exponent forms, and a number too long
  // for 64 bits.
  for (const char* bad : {"0", "257", "", "+3", "3 ", "-1", "1e2", "99999999999999999999999"}) {
    EXPECT_THROW(parseWholeNumber(bad, 1, 256, "--threads"), UsageError) << bad;
  }
  EXPECT_EQ(parseFiniteFloat("-2000", "XMIN"), -2000.0f);
  EXPECT_EQ(parseFiniteFloat("1e3", "XMIN"), 1000.0f);
  // "1e39" is well formed but beyond the largest float, about 3.4e38, so it is refused like "inf".
  for (const char* bad : {"", "nan", "inf", "-inf", "1e39", "12abc", " 1", "0x"}) {
    EXPECT_THROW(parseFiniteFloat(bad, "XMIN"), UsageError) << bad;
  }
}

using e2e::runProgram;

TEST(ExportProgram, HelpAndVersion) {
  const auto help = runProgram(TERRAGRAM_EXPORT_BINARY, {"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.out.find("Usage: terragram-export SUBCOMMAND"), std::string::npos) << help.out;
  const auto version = runProgram(TERRAGRAM_EXPORT_BINARY, {"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out.rfind("terragram-export ", 0), 0u) << version.out;
  // The same version as the map command prints.
  const auto map = e2e::runTerragram({"-V"});
  // Cuts the bare version out: "terragram-export " is 17 characters and the final newline one
  // more. For "terragram-export 1.2\n", 21 characters, substr(17, 3) gives "1.2".
  EXPECT_NE(map.out.find(version.out.substr(17, version.out.size() - 18)), std::string::npos)
      << map.out << " vs " << version.out;
}

TEST(ExportProgram, BadInputExitsWithStatusTwoAndAClearMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "terragram-export: a subcommand is needed\n"},
      {{"frobnicate"}, "terragram-export: unknown subcommand 'frobnicate'\n"},
      {{"--frob"}, "terragram-export: unknown option '--frob'\n"},
  };
  for (const Case& c : cases) {
    const auto run = runProgram(TERRAGRAM_EXPORT_BINARY, c.args);
    EXPECT_EQ(run.exitStatus, 2) << c.message;
    // Compares the whole of standard error, so any extra output fails; c.message already ends its
    // line, which puts the hint on a second one.
    EXPECT_EQ(run.err, c.message + "Try 'terragram-export --help'.\n");
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace terragram::exporter
