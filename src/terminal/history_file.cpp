#include "terminal/history_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <utility>

namespace terragram {
namespace {

bool isAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  if (isAbsolute(home)) return home;
  const passwd* entry = getpwuid(getuid());
  if (entry != nullptr && isAbsolute(entry->pw_dir)) return entry->pw_dir;
  return {};
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// mkdir -p with mode 0700 for every directory it creates.
bool makeDirectories(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (!makeDirectories(parentOf(dir))) return false;
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces the file at once (write a temporary file beside it, then rename),
// so that a reader never sees half of it.
bool replaceFile(const std::string& path, const std::string& data) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  const bool written = writeAll(fd, data);
  const bool closed = close(fd) == 0;
  if (written && closed && rename(temp.c_str(), path.c_str()) == 0) return true;
  const int saved = errno;
  unlink(temp.c_str());
  errno = saved;
  return false;
}

}  // namespace

std::string defaultHistoryPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  if (isAbsolute(state)) {
    base = state;
  } else {
    const std::string home = homeDirectory();
    if (home.empty()) return {};
    base = home + "/.local/state";
  }
  return base + "/terragram/history";
}

HistoryFile::HistoryFile(std::string path, std::size_t limit)
    : path_(std::move(path)), limit_(limit) {}

std::vector<std::string> HistoryFile::load() {
  if (path_.empty()) return {};
  std::ifstream in(path_, std::ios::binary);
  std::deque<std::string> lines;
  std::size_t stored = 0;
  for (std::string line; std::getline(in, line); ++stored) {
    if (line.empty()) continue;
    lines.push_back(std::move(line));
    if (lines.size() > limit_) lines.pop_front();
  }
  if (stored > lines.size()) {
    std::string data;
    for (const std::string& line : lines) data += line + '\n';
    replaceFile(path_, data);  // a failure only leaves the file long
  }
  return {std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end())};
}

bool HistoryFile::append(const std::string& line) {
  // A line break would split the entry in two when it is read back.
  if (path_.empty() || line.empty() || line.find('\n') != std::string::npos) return true;
  if (!makeDirectories(parentOf(path_))) return false;
  const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // One write, so that lines from sessions running at once do not interleave.
  const bool written = writeAll(fd, line + '\n');
  const int writeError = errno;
  const bool closed = close(fd) == 0;
  if (!written) errno = writeError;  // the reason of the first failure
  return written && closed;
}

}  // namespace terragram
