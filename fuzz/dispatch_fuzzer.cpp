// libFuzzer target for the command shell: every input is a run of typed
// lines fed through the interactive loop, the tokenizer and the dispatcher,
// with the real command table (help, quit, echo, execute, probe, map, colour
// test).
//
// Only the harness keeps the work of one input small and harmless:
// - the map and colour-test rows are replaced by wrappers that bound the
//   image size (tileSize above kMaxTile is folded into 0..kMaxTile, a bad one
//   is left for the real handler to reject; past two maps in one input the
//   size becomes 0, which still reads every argument) and turn every output
//   name into one of a few names inside a private directory ("-" stays "-");
//   named maps and the colour test are written in full only now and then
//   (see boundedMap and boundedColourTest);
// - std::cout (the shell's text) and std::cerr (the map's notice and
//   timings) are discarded, and file descriptor 1 (maps written to "-") is
//   /dev/null; libFuzzer and the sanitizers still report on descriptor 2.
//
// Any exception that leaves the interactive loop is a finding: the shell only
// lets errors outside the runtime-error family end the program, and none of
// those may come from typed input.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "image/output_file.h"
#include "input/conversions.h"
#include "input/input.h"
#include "shell/shell.h"

namespace {

using terragram::functdata;

constexpr unsigned kMaxTile = 8;
constexpr unsigned kRenderedMapsPerInput = 2;
unsigned mapsInThisInput = 0;

// Lines of the fuzz input, read like std::getline reads standard input: a
// last line without a newline is still read, the read after it fails.
class BytesLineSource : public terragram::LineSource {
 public:
  explicit BytesLineSource(std::string_view bytes) : bytes_(bytes) {}

  bool readLine(std::string_view, std::string& line) override {
    if (pos_ >= bytes_.size()) {
      failed_ = true;
      return false;
    }
    const std::size_t end = bytes_.find('\n', pos_);
    if (end == std::string_view::npos) {
      line.assign(bytes_.substr(pos_));
      pos_ = bytes_.size();
    } else {
      line.assign(bytes_.substr(pos_, end - pos_));
      pos_ = end + 1;
    }
    return true;
  }
  bool good() override { return !failed_; }
  bool atEnd() override { return pos_ >= bytes_.size(); }
  void clear() override { failed_ = false; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

class DiscardBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::filesystem::path outputDir;
functdata* realMap = nullptr;
functdata* realColourTest = nullptr;

// At most a few hundred distinct files, all inside outputDir; "." and ".."
// keep their meaning (a directory as the output name) and the empty name
// stays empty.
std::string boundedName(const std::string& name) {
  if (name == "-" || name.empty()) return name;
  if (name == "." || name == "..") return (outputDir / name).string();
  std::string safe;
  for (char c : name.substr(0, 2)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
    safe += plain ? c : '_';
  }
  return (outputDir / safe).string();
}

// A file name costs a file (created, synced, renamed) per input, several
// times the render. Like the colour test below, a named map is written to its
// file now and then; otherwise the name goes only through the opening of the
// output and the map itself to standard output.
void boundedMap(std::vector<std::string> tokens) {
  static unsigned namedCalls = 0;
  tokens[1] = boundedName(tokens[1]);
  if (tokens[1] != "-" && !(namedCalls++ < 64 || namedCalls % 64 == 0)) {
    try {
      terragram::openOutput(tokens[1]);
    } catch (const std::runtime_error&) {
      // The real command would have reported it after reading its numbers.
    }
    tokens[1] = "-";
  }
  try {
    const unsigned tileSize = terragram::fromStr<unsigned short>(tokens[5]);
    // Past the first few maps of an input, size 0: every argument is still
    // read and the output opened, and the image is refused before any render.
    const unsigned bound = mapsInThisInput++ < kRenderedMapsPerInput ? kMaxTile : 0;
    if (tileSize > bound) tokens[5] = std::to_string(tileSize % (bound + 1));
  } catch (const std::runtime_error&) {
    // Left as typed: the real handler raises the same error.
  }
  realMap->call(std::move(tokens));
}

// The colour test does the same work (sixteen palettes, a 41 KB table, the
// swatch) whatever its argument; only the output name varies. In full it
// costs some forty times an average input, so it runs in full for the first
// calls of a process (a replayed input always gets the real thing) and then
// for one call in 64; the other calls take the name through the same
// opening of the output and drop it unwritten.
// For the colour test "-" is a file like any other.
void boundedColourTest(std::vector<std::string> tokens) {
  static unsigned calls = 0;
  tokens[1] = tokens[1] == "-" ? (outputDir / "-").string() : boundedName(tokens[1]);
  if (calls++ < 64 || calls % 64 == 0) {
    realColourTest->call(std::move(tokens));
  } else {
    terragram::openOutputFile(tokens[1]);
  }
}

functdata* lookup(const char* key) {
  int len = 0;
  functdata* record = terragram::commands.longestPrefix(key, &len);
  if (record == nullptr || len != 1) {
    std::fprintf(stderr, "fuzz harness: no command \"%s\" in the table\n", key);
    std::abort();
  }
  return record;
}

void removeOutputDir() {
  std::error_code ignored;
  std::filesystem::remove_all(outputDir, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TERRAGRAM_THREADS", "1", 1);
  const int devNull = open("/dev/null", O_WRONLY);
  if (devNull < 0 || dup2(devNull, 1) < 0) std::abort();
  close(devNull);
  // Every shell message is flushed on its own; a system call each would cost
  // more than the rest of the work, so the text is dropped in the process.
  static DiscardBuffer discard;
  std::cout.rdbuf(&discard);
  std::cerr.rdbuf(&discard);

  char dirTemplate[] = "/tmp/terragram-fuzz-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) std::abort();
  outputDir = dirTemplate;
  std::atexit(removeOutputDir);

  terragram::fillCommands();
  realMap = lookup("m");
  realColourTest = lookup("t");
  static functdata mapRecord(&boundedMap, realMap->argC, realMap->help);
  static functdata colourTestRecord(&boundedColourTest, realColourTest->argC,
                                    realColourTest->help);
  terragram::commands.insert("m", &mapRecord);
  terragram::commands.insert("t", &colourTestRecord);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The tokenizer's promises: never an empty list, never more bytes out
  // than in.
  const std::size_t lineEnd = bytes.find('\n');
  const std::vector<std::string> tokens =
      terragram::tokenizeInput(std::string(bytes.substr(0, lineEnd)));
  std::size_t kept = 0;
  for (const std::string& t : tokens) kept += t.size();
  if (tokens.empty() || kept > size) std::abort();

  terragram::Continue = true;
  mapsInThisInput = 0;
  BytesLineSource source(bytes);
  try {
    terragram::interactiveLoop(source, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz harness: error left the loop: %s\n", e.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "fuzz harness: unknown error left the loop\n");
    std::abort();
  }
  return 0;
}
