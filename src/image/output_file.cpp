#include "image/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>
#include <system_error>
#include <vector>

#include <terragram/terragram.hpp>

#include "image/temporary_files.h"

namespace terragram {

FileError::FileError(const std::string& path, int errorNumber)
    : std::system_error(errorNumber, std::generic_category(), path), path_(path) {}

namespace {

constexpr std::size_t kBufferSize = 1 << 16;
constexpr int kMaxLinkHops = 40;

[[noreturn]] void fail(const std::string& name, int error) { throw FileError(name, error); }

// Buffered writes to a file descriptor, retried on EINTR and short writes.
class FdSink : public ByteSink {
 public:
  FdSink(int fd, std::string name, bool owns_fd)
      : fd_(fd), name_(std::move(name)), owns_fd_(owns_fd) {
    buffer_.reserve(kBufferSize);
  }
  ~FdSink() override { closeFd(); }

  void write(const unsigned char* data, std::size_t size) override {
    if (buffer_.size() + size > kBufferSize) {
      drain();
      if (size >= kBufferSize) return writeAll(data, size);
    }
    buffer_.insert(buffer_.end(), data, data + size);
  }

  void flush() override { drain(); }

  void commit() override {
    drain();
    if (owns_fd_ && closeFd() != 0) fail(name_, errno);
  }

 protected:
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  // Closes the descriptor once; returns close()'s result.
  int closeFd() {
    if (!owns_fd_ || fd_ < 0) return 0;
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  void drain() {
    if (buffer_.empty()) return;
    // Emptied first: after a failure the data is not offered again.
    std::vector<unsigned char> pending;
    pending.swap(buffer_);
    buffer_.reserve(kBufferSize);
    writeAll(pending.data(), pending.size());
  }

  void writeAll(const unsigned char* data, std::size_t size) {
    if (fd_ < 0) fail(name_, EBADF);
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(name_, errno);
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  int fd_;
  std::string name_;
  bool owns_fd_;
  std::vector<unsigned char> buffer_;
};

// A temporary file renamed over its target on commit, removed otherwise
// (temporary_files.h).
class ReplacingSink : public FdSink {
 public:
  ReplacingSink(std::unique_ptr<TemporaryFile> temp, std::string name, std::string target)
      : FdSink(temp->fd(), std::move(name), false), temp_(std::move(temp)),
        target_(std::move(target)) {}

  void commit() override {
    flush();
    temp_->renameOver(target_);
  }

 private:
  std::unique_ptr<TemporaryFile> temp_;
  std::string target_;  // the name in the temporary file's directory
};

std::string baseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel's fs.protected_symlinks rule: a link in a sticky directory
// that anyone may write to (/tmp) is followed only by its owner, or when
// it belongs to the directory's owner. Another user's link there may be a
// trap set for us ("/tmp/map.png" -> "~/.bashrc"), which a plain open
// refuses with EACCES when the protection is on. Links are read here, not
// followed by the kernel, so the rule is applied here, whatever the sysctl
// says.
bool mayFollowLink(const std::string& link, const struct stat& linkStat) {
  if (linkStat.st_uid == ::geteuid()) return true;
  struct stat dir;
  if (::stat(directoryOf(link).c_str(), &dir) != 0) return true;  // the open fails instead
  if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return dir.st_uid == linkStat.st_uid;
}

// Follows a chain of symbolic links to the path a plain open would write:
// the last link's target, which need not exist yet.
std::string resolveLinks(const std::string& name) {
  std::string path = name;
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (!mayFollowLink(path, st)) fail(name, EACCES);
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    while ((n = ::readlink(path.c_str(), target.data(), target.size())) ==
           static_cast<ssize_t>(target.size())) {
      target.resize(target.size() * 2);  // the link grew since lstat
    }
    if (n < 0) fail(name, errno);
    std::string next(target.data(), static_cast<std::size_t>(n));
    path = next.front() == '/' ? next : directoryOf(path) + "/" + next;
  }
  fail(name, ELOOP);
}

// In a directory with the sticky bit (/tmp) only the owner of a file or of
// the directory may rename over it, whatever the file's mode says.
bool stickyForbidsReplacing(const struct stat& dir, const struct stat& file) {
  const uid_t me = ::geteuid();
  return (dir.st_mode & S_ISVTX) != 0 && me != 0 && file.st_uid != me && dir.st_uid != me;
}

std::unique_ptr<ByteSink> openInPlace(const std::string& name) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail(name, errno);
  return std::make_unique<FdSink>(fd, name, true);
}

}  // namespace

// A file size limit must surface as a write error (EFBIG) that removes the
// temporary file, not as a signal that kills the process half-way.
void ignoreFileSizeSignal() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGXFSZ, SIG_IGN); });
}

std::unique_ptr<ByteSink> openOutput(const std::string& name) {
  if (name == "-") {
    ignoreFileSizeSignal();
    std::cout.flush();  // text already printed goes first
    return std::make_unique<FdSink>(STDOUT_FILENO, "standard output", false);
  }
  return openOutputFile(name);
}

std::unique_ptr<ByteSink> openOutputFile(const std::string& name) {
  ignoreFileSizeSignal();
  // Names a plain open would refuse or treat specially keep their old path.
  if (name.empty() || name.back() == '/') return openInPlace(name);

  const std::string target = resolveLinks(name);
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) fail(name, errno);
  if (exists && !S_ISREG(st.st_mode)) return openInPlace(name);

  if (exists) {
    // Refuse exactly when a plain open for writing would (permissions,
    // read-only file system, busy executable), without truncating anything.
    const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) fail(name, errno);
    ::close(probe);
  }

  const int dirFd = ::open(directoryOf(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) fail(name, errno);
  if (exists) {
    struct stat dir;
    if (::fstat(dirFd, &dir) == 0 && stickyForbidsReplacing(dir, st)) {
      // Known before anything is rendered: write in place, as a plain open
      // would. The file exists; not creating it keeps clear of the kernel's
      // protection of other users' files in such directories.
      ::close(dirFd);
      const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) fail(name, errno);
      return std::make_unique<FdSink>(fd, name, true);
    }
  }

  std::unique_ptr<TemporaryFile> temp;
  try {
    temp = std::make_unique<TemporaryFile>(dirFd, directoryOf(target), 0666, name);
  } catch (const FileError& e) {
    // A writable file in a directory we may not add to: write it in place,
    // as before, rather than refuse.
    const int error = e.code().value();
    if (exists && (error == EACCES || error == EPERM)) return openInPlace(name);
    throw;
  }
  const int fd = temp->fd();
  auto sink = std::make_unique<ReplacingSink>(std::move(temp), name, baseOf(target));
  if (exists) {
    // Keep owner and group where allowed (it fails harmlessly otherwise),
    // then the mode; chown first, since it may clear set-id bits.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not permitted: the file now belongs to whoever wrote it.
    }
    if (::fchmod(fd, st.st_mode & 07777) != 0) fail(name, errno);
  }
  return sink;
}

}  // namespace terragram
