#include "terminal/history_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <sstream>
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

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the history file and takes its lock: shared for appending (appends
// do not disturb each other), exclusive for trimming. A trim replaces the
// file, so a lock won on the file it replaced is worth nothing: then the
// new file is opened and locked instead. Returns -1 with errno set on
// failure; closing the descriptor releases the lock.
int openLocked(const std::string& path, int flags, int lock) {
  for (;;) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int locked;
    while ((locked = flock(fd, lock)) != 0 && errno == EINTR) {
    }
    struct stat held {}, named {};
    if (locked == 0 && fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
        sameFile(held, named)) {
      return fd;
    }
    const int error = errno;
    close(fd);
    if (locked != 0) {
      errno = error;
      return -1;
    }
  }
}

bool readAll(int fd, std::string& data) {
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// Replaces the history file (whose lock the caller holds) with `data` at
// once: written beside it, synced, then renamed over it, so that a reader,
// or a crash, sees either the old file or the whole new one. A symbolic
// link is kept: its target is replaced. The new file is private (0600), as
// a new history file is.
bool replaceFile(const std::string& path, const std::string& data) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  const std::string target = resolved;
  std::free(resolved);
  std::string temp = parentOf(target) + "/.history-XXXXXX";
  const int out = mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (out < 0) return false;
  bool done = writeAll(out, data) && fsync(out) == 0;
  done = close(out) == 0 && done;
  if (done && rename(temp.c_str(), target.c_str()) == 0) return true;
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
  // Exclusive: no session appends while the lines are read and, if there
  // are too many, the file is replaced; their lines wait and go to the new
  // file.
  const int fd = openLocked(path_, O_RDONLY, LOCK_EX);
  if (fd < 0) return {};  // missing or unreadable: an empty history
  std::string data;
  readAll(fd, data);
  std::deque<std::string> lines;
  std::size_t stored = 0;
  std::istringstream in(data);
  for (std::string line; std::getline(in, line); ++stored) {
    if (line.empty()) continue;
    lines.push_back(std::move(line));
    if (lines.size() > limit_) lines.pop_front();
  }
  if (stored > lines.size()) {
    std::string kept;
    for (const std::string& line : lines) kept += line + '\n';
    replaceFile(path_, kept);  // a failure only leaves the file long
  }
  close(fd);
  return {std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end())};
}

bool HistoryFile::append(const std::string& line) {
  // A line break would split the entry in two when it is read back.
  if (path_.empty() || line.empty() || line.find('\n') != std::string::npos) return true;
  if (!makeDirectories(parentOf(path_))) return false;
  const int fd = openLocked(path_, O_WRONLY | O_APPEND | O_CREAT, LOCK_SH);
  if (fd < 0) return false;
  // One write, so that lines from sessions running at once do not interleave.
  const bool written = writeAll(fd, line + '\n');
  const int writeError = errno;
  const bool closed = close(fd) == 0;
  if (!written) errno = writeError;  // the reason of the first failure
  return written && closed;
}

}  // namespace terragram
