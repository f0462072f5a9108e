// The file that keeps the interactive prompt's history across runs: plain
// text, one command line per line, oldest first. New lines are appended as
// they are entered, so a run that ends abruptly loses nothing, and several
// sessions at once add their lines instead of overwriting each other's.
// Sessions share a lock on the file (flock): appending takes it shared,
// trimming exclusive, so that no line is appended into a file that is being
// replaced.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace terragram {

// The history keeps at most this many lines.
inline constexpr std::size_t kHistoryLimit = 1000;

// $XDG_STATE_HOME/terragram/history, or ~/.local/state/terragram/history
// when XDG_STATE_HOME is unset, empty or not an absolute path. Empty when no
// home directory is known either.
std::string defaultHistoryPath();

class HistoryFile {
 public:
  // An empty path keeps no file: load() gives nothing, append() does nothing.
  explicit HistoryFile(std::string path, std::size_t limit = kHistoryLimit);

  // Reads the stored lines, at most `limit` of the newest. When the file
  // holds more, it is replaced with those only (a symbolic link's target
  // is replaced, the link stays). A missing file is empty.
  std::vector<std::string> load();

  // Adds one line at the end (empty lines and lines holding a line break
  // are not stored), creating the file (mode 0600) and its
  // directories (mode 0700) when needed. Returns false when that fails;
  // the reason is in errno.
  bool append(const std::string& line);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::size_t limit_;
};

}  // namespace terragram
