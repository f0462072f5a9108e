// End-to-end tests of the command shell: the built binary is run with
// arguments and standard input, and its output and exit status are compared
// byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "run_binary.h"
#include "terragram/version.h"

namespace terragram::e2e {
namespace {

using Strings = std::vector<std::string>;

const std::string kUsage =
    "USAGE: terragram [(options|scripted-command) [...]]                           \n"
    "OPTIONS:                                                                      \n"
    "        -q      Quiet mode; do not print prompts (overrides -v)               \n"
    "        -v      Verbose mode; simulate user input for scripted commands       \n"
    "        -c      Continue; switch to interactive mode after evaluating scripted\n"
    "commands                                                                      \n"
    "        -h      Help; print this message and exit                             \n"
    "                See \"h\" command for help with command syntax                \n"
    "Each argument may be either a command or a series of options. All             \n"
    "options are guaranteed to be processed before scripted commands are           \n"
    "interpreted, and all commands are run in order.                               \n";

const std::string kOverview =
    "Commands are as follows: (Abbreviate to capital letters)                      \n"
    "Echo (string...), eXecute (command (args...)), Probe trie (command), Help     \n"
    " (command), Quit, Map (filename, xmin, ymin, width)                           \n"
    "Input is accepted as \"e test test2\", \"M out.png -100 -10 25\", or \"q\"    \n";

const std::string kProbe = "0: e0* h0* m0* p0* q0* t0* x0* \n";

// The long probe listing of the root: 128 entries, sixteen to a line.
std::string longProbe() {
  std::string text = kProbe;
  for (int slot = 0; slot < 128; ++slot) {
    const bool stored = std::string("ehmpqtx").find(static_cast<char>(slot)) != std::string::npos;
    text += stored ? "0* " : "0  ";
    if (slot % 16 == 15) text += "\n";
  }
  return text + "\n";
}

TEST(ShellEndToEnd, FixedTextsHaveTheirLayout) {
  // Each line is 78 columns less one per double quote.
  EXPECT_EQ(kUsage.size(), 867u);
  EXPECT_EQ(kOverview.size(), 310u);
  for (const std::string& text : {kUsage, kOverview}) {
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      EXPECT_EQ(line.size() + static_cast<std::size_t>(std::count(line.begin(), line.end(), '"')),
                78u)
          << line;
    }
  }
}

struct Case {
  Strings args;
  std::string in;
  std::string out;
  int status = 0;
};

void expectRuns(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string label = "args:";
    for (const std::string& a : c.args) label += " [" + a + "]";
    label += " stdin: [" + c.in + "]";
    if (label.size() > 300) label = label.substr(0, 300) + "...";
    RunResult r = runTerragram(c.args, c.in);
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, "") << label;
    EXPECT_EQ(r.exitStatus, c.status) << label;
  }
}

TEST(ShellEndToEnd, OptionsAndScriptedCommands) {
  expectRuns({
      {{}, "e hi\n", "> [e:hi:]\n> \n"},
      {{}, "", "> \n"},
      {{"-q"}, "e hi\n", "[e:hi:]\n\n"},
      {{"-v", "e a"}, "e unread\n", "> e a\n[e:a:]\n"},
      {{"-qv", "e a"}, "", "[e:a:]\n"},
      {{"-v", "-q", "e a"}, "", "[e:a:]\n"},
      {{"--v", "e a"}, "", "> e a\n[e:a:]\n"},
      {{"-c", "e a"}, "e b\n", "[e:a:]\n> [e:b:]\n> \n"},
      {{"-qc", "e a"}, "e b\n", "[e:a:]\n[e:b:]\n\n"},
      {{"-vc", "e a", "E b"}, "e c\n", "> e a\n[e:a:]\n> E b\n[e:b:]\n> [e:c:]\n> \n"},
      {{"-h"}, "e unread\n", kUsage},
      {{"-hh"}, "", kUsage + kUsage},
      {{"-h", "-c"}, "e b\n", kUsage + "> [e:b:]\n> \n"},
      {{"-h", "e a"}, "", kUsage + "[e:a:]\n"},
      {{"e a", "-h"}, "", kUsage + "[e:a:]\n"},  // options take effect before commands
      {{"-V"}, "e unread\n", "Version " TERRAGRAM_VNUM "\n"},
      {{"-Vh"}, "", "Version " TERRAGRAM_VNUM "\n" + kUsage},
      {{"-V", "-qc"}, "e b\n", "Version " TERRAGRAM_VNUM "\n[e:b:]\n\n"},
      {{"-z"}, "e a\n", "> [e:a:]\n> \n"},
      {{"-"}, "e a\n", "> [e:a:]\n> \n"},
      {{"q", "e a"}, "", "[e:a:]\n"},  // a scripted quit stops nothing
      {{"-c", "q"}, "e a\n", "> [e:a:]\n> \n"},
      {{""}, "e unread\n", ""},  // an empty scripted command does nothing
      {{"e 'a b' c", "x e d"}, "", "[e:a b:c:]\n[e:d:]\n"},
      {{"-v", "zebra"}, "", "> zebra\nNothing found for zebra\n"},
  });
}

TEST(ShellEndToEnd, InteractiveLoop) {
  expectRuns({
      {{}, "\n", "> > \n"},                    // an empty line: only the next prompt
      {{}, "\n\ne a\n", "> > > [e:a:]\n> \n"},
      {{}, "e hi", "> [e:hi:]\n> \n"},         // a last line without newline runs once
      {{"-q"}, "e a\ne b", "[e:a:]\n[e:b:]\n\n"},
      {{}, "q\ne unread\n", "> "},             // quit: no newline at the end
      {{}, "Quit now\ne unread\n", "> "},
      {{}, "q", "> \n"},  // quit on a last line without newline: input is at its end
      {{}, "x q\ne unread\n", "> "},
      {{}, "   \n", "> Nothing found for \n> \n"},
      {{"-q"}, " e a\n", "Nothing found for \n\n"},
      {{"-q"}, "e a\r\n", "[e:a\r:]\n\n"},     // only the newline ends a line
  });
}

TEST(ShellEndToEnd, CommandsAndMessages) {
  struct Line {
    std::string in, out;
  };
  const Line lines[] = {
      // Dispatch.
      {"zebra", "Nothing found for zebra\n"},
      {"ZEBRA", "Nothing found for zebra\n"},
      {"x", "Please specify all 1 arguments for x\narguments recieved: [x:]\n"},
      {"M out.png 1", "Please specify all 5 arguments for m\narguments recieved: [m:out.png:1:]\n"},
      {"Map a b c d", "Please specify all 5 arguments for map\narguments recieved: [map:a:b:c:d:]\n"},
      {"t", "Please specify all 1 arguments for t\narguments recieved: [t:]\n"},
      {"\xe8", kOverview},  // 'h' + 128 selects help
      {"\xc4X", "Nothing found for \xc4x\n"},
      // Help.
      {"h", kOverview},
      {"HELP", kOverview},
      {"h m", "Draw map (filename left upper width resolution)\n"},
      {"h T extra", "Test colors (<output>.png)\n"},
      {"h xyz", "Execute Command (Very sophisticated no-op)\n"},
      {"h p", "Print/Probe input trie\n"},
      {"h q", "Quit\n"},
      {"h h", "Get help\n"},
      {"Help EXECUTE", "Echo inputs\n"},  // "execute" begins with the key "e"
      {"h zz", "Nothing found for zz\n"},
      {"h ZZ", "Nothing found for zz\n"},
      {"h ''", "Nothing found for \n"},
      // Echo.
      {"e", "[e:]\n"},
      {"E  one two", "[e:one:two:]\n"},
      {"Echo 'hello world' \"a b\" a\\ b '' \\'", "[echo:hello world:a b:a b::':]\n"},
      {"e 'unclosed quote", "[e:unclosed quote:]\n"},
      {"e trailing\\", "[e:trailing:]\n"},
      {"e a\tb", "[e:a\tb:]\n"},
      {std::string("e \0 \xff\x80", 6), std::string("[e:\0:\xff\x80:]\n", 10)},
      // Execute.
      {"x e a b", "[e:a:b:]\n"},
      {"x E a", "[E:a:]\n"},
      {"E a", "[e:a:]\n"},
      {"x x e a", "[e:a:]\n"},
      {"xecute X Echo a", "[Echo:a:]\n"},
      {"eXecute X Echo a", "[execute:X:Echo:a:]\n"},  // "execute" begins with "e"
      {"x m a", "Please specify all 5 arguments for m\nTokens received (e notation): \n[m:a:]\n"},
      {"x X", "Please specify all 1 arguments for X\nTokens received (e notation): \n[X:]\n"},
      {"x x x", "Please specify all 1 arguments for x\nTokens received (e notation): \n[x:]\n"},
      {"x T", "Please specify all 1 arguments for T\nTokens received (e notation): \n[T:]\n"},
      {"x zz", "Nothing found for zz\n"},
      {"x ZZ", "Nothing found for zz\n"},
      {"x x ZZ", "Nothing found for zz\n"},
      {"x ''", "Nothing found for \n"},
      {"x h m", "Draw map (filename left upper width resolution)\n"},
      {"x Probe Echo", "Matched \"E\"\nEcho inputs [takes 0] \n"},
      // Probe.
      {"p", kProbe},
      {"probe", kProbe},
      {"pl", longProbe()},
      {"PL", longProbe()},
      {"x PL", kProbe},
      {"x pl", longProbe()},
      {"p Echo", "Matched \"E\"\nEcho inputs [takes 0] \n"},
      {"p MAP extra", "Matched \"M\"\nDraw map (filename left upper width resolution) [takes 5] \n"},
      {"p x", "Matched \"x\"\nExecute Command (Very sophisticated no-op) [takes 1] \n"},
      {"p zz", "0;Nothing found for zz\n"},
      {"p ZZ", "0;Nothing found for zz\n"},
      {"p ''", "0;Nothing found for \n"},
      {"p \xf4", "Matched \"\xf4\"\nTest colors (<output>.png) [takes 1] \n"},
  };
  // One run for all lines, under -q, and each line on its own.
  std::string in, out;
  for (const Line& l : lines) {
    in += l.in + "\n";
    out += l.out;
    RunResult r = runTerragram({"-q"}, l.in + "\n");
    EXPECT_EQ(r.out, l.out + "\n") << l.in;
    EXPECT_EQ(r.exitStatus, 0) << l.in;
  }
  RunResult r = runTerragram({"-q"}, in);
  EXPECT_EQ(r.out, out + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(ShellEndToEnd, LongExecuteChainsRunIteratively) {
  std::string chain;
  for (int i = 0; i < 100000; ++i) chain += i % 3 == 1 ? "X " : "x ";  // the last one is "x"
  expectRuns({
      {{"-q"}, chain + "e a\n", "[e:a:]\n\n"},
      {{"-q"}, chain + "m a\n",
       "Please specify all 5 arguments for m\nTokens received (e notation): \n[m:a:]\n\n"},
      {{"-q"}, chain + "zz\n", "Nothing found for zz\n\n"},
      {{"-q"}, chain + "\n", "Please specify all 1 arguments for x\nTokens received (e notation): \n[x:]\n\n"},
      // One program argument holds at most 128 KiB.
      {{chain.substr(0, 100000) + "e a"}, "", "[e:a:]\n"},
  });
}

// Deterministic bytes from a small generator: the same every run.
std::string pseudoRandomBytes(std::size_t n, std::uint32_t seed) {
  std::string bytes(n, '\0');
  for (char& c : bytes) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

TEST(ShellEndToEnd, AnyInputIsAccepted) {
  // A line of several megabytes.
  const std::string big(5 << 20, 'a');
  expectRuns({{{"-q"}, "e " + big + "\n", "[e:" + big + ":]\n\n"}});

  // Arbitrary bytes after commands that only write text (none can reach the
  // commands that write files): no crash, no hang, no message on standard error.
  const char* heads[] = {"e ", "h ", "p ", "x e ", "x p ", "zz", "x x e ", "  '", "e \"", "e \\"};
  std::string in;
  std::uint32_t seed = 1;
  for (int i = 0; i < 2000; ++i) {
    in += heads[i % 10];
    in += pseudoRandomBytes(static_cast<std::size_t>(i % 97), seed++);
    std::erase(in, '\n');
    in += '\n';
  }
  RunResult r = runTerragram({"-q"}, in);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, testing::EndsWith("\n"));
}

TEST(ShellEndToEnd, ScriptedErrorEndsTheRun) {
  // The map command fails on a bad argument; as a scripted command this ends
  // the run: nothing more runs, one line on standard error, status 1.
  RunResult r = runTerragram({"-c", "e before", "m out.png x x x x", "e after"}, "e unread\n");
  EXPECT_EQ(r.out, "[e:before:]\n");
  EXPECT_THAT(r.err, testing::MatchesRegex("terragram: [^\n]+\n"));
  EXPECT_EQ(r.exitStatus, 1);
}

TEST(ShellEndToEnd, RuntimeErrorAtThePromptIsReported) {
  RunResult r = runTerragram({}, "m out.png x x x x\ne after\n");
  EXPECT_THAT(r.out, testing::StartsWith("> Failed to read input. "));
  EXPECT_THAT(r.out, testing::EndsWith("\n> [e:after:]\n> \n"));
  EXPECT_EQ(r.exitStatus, 0);
}

// Standard input that cannot be read ends the run with the reason, unlike
// a true end of input.
TEST(ShellEndToEnd, UnreadableStandardInputIsAnError) {
  struct Case {
    const char* input;  // redirected from, by the shell
    const char* out;
    const char* err;
    int status;
  };
  const Case cases[] = {
      {"/", "", "terragram: standard input: Is a directory\n", 1},
      {"/dev/null", "\n", "", 0},
  };
  for (const Case& c : cases) {
    const RunResult r = runProgram("/bin/sh", {"-c", "exec \"$0\" -q < \"$1\"", terragramBinary(), c.input});
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
    EXPECT_EQ(r.exitStatus, c.status) << c.input;
  }
}

}  // namespace
}  // namespace terragram::e2e
