#include "image/temporary_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include <terragram/terragram.hpp>

namespace terragram {
namespace {

// A handful of outputs may be open at once (a map, a colour test, a future
// server's renders); more simply go unlisted.
constexpr int kSlots = 32;

enum SlotState : int { kFree, kFilling, kListed };

struct Slot {
  std::atomic<int> state{kFree};
  int dirFd = -1;
  char name[kTemporaryNameMax + 1] = {};
};

static_assert(std::atomic<int>::is_always_lock_free, "read from signal handlers");

constinit Slot slots[kSlots];

[[noreturn]] void fail(const std::string& name, int error) { throw FileError(name, error); }

std::string temporaryName() {
  static std::atomic<std::uint64_t> counter{0};
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // splitmix64 over the process, the time and a counter.
  std::uint64_t z = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u +
                    static_cast<std::uint64_t>(
                        std::chrono::steady_clock::now().time_since_epoch().count()) +
                    counter.fetch_add(1) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  std::string name = ".tg";
  for (int i = 0; i < 6; ++i, z /= 62) name += kAlphabet[z % 62];
  return name;
}

}  // namespace

int listTemporary(int dirFd, const char* name) {
  if (std::strlen(name) > static_cast<std::size_t>(kTemporaryNameMax)) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    slots[i].dirFd = dirFd;
    std::strcpy(slots[i].name, name);
    // Release: a handler that sees kListed sees the name whole.
    slots[i].state.store(kListed, std::memory_order_release);
    return i;
  }
  return -1;
}

void unlistTemporary(int handle) {
  if (handle < 0 || handle >= kSlots) return;
  slots[handle].state.store(kFree, std::memory_order_release);
}

void removeListedTemporaries() {
  const int savedErrno = errno;
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) != kListed) continue;
    ::unlinkat(slot.dirFd, slot.name, 0);
  }
  errno = savedErrno;
}

TerminationSignalsBlocked::TerminationSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

TerminationSignalsBlocked::~TerminationSignalsBlocked() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

TemporaryFile::TemporaryFile(const std::string& directory, mode_t mode, const std::string& reportAs)
    : TemporaryFile(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), directory, mode,
                    reportAs) {}

TemporaryFile::TemporaryFile(int dirFd, const std::string& directory, mode_t mode,
                             const std::string& reportAs)
    : dirFd_(dirFd), reportAs_(reportAs) {
  if (dirFd_ < 0) fail(reportAs_, errno);
  create(mode);
  if (fd_ < 0) {
    const int error = errno;
    ::close(dirFd_);
    fail(reportAs_, error);
  }
  path_ = directory + "/" + name_;
}

void TemporaryFile::create(mode_t mode) {
  // Listed before it exists, with the handlers held off: a signal finds
  // either no file or a listed one, and never removes a name that turned
  // out to be someone else's.
  TerminationSignalsBlocked blocked;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name_ = temporaryName();
    listing_ = listTemporary(dirFd_, name_.c_str());
    fd_ = ::openat(dirFd_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) return;
    const int error = errno;
    unlistTemporary(listing_);
    listing_ = -1;
    errno = error;
    if (error != EEXIST) return;
  }
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
  // Removed before it is unlisted: a signal in between finds it gone.
  if (!renamed_) ::unlinkat(dirFd_, name_.c_str(), 0);
  unlistTemporary(listing_);
  ::close(dirFd_);
}

void TemporaryFile::renameOver(const std::string& target) {
  // EINVAL: a file that cannot be synced (some special file systems).
  if (::fsync(fd_) != 0 && errno != EINVAL) fail(reportAs_, errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(reportAs_, errno);
  if (::renameat(dirFd_, name_.c_str(), dirFd_, target.c_str()) != 0) fail(reportAs_, errno);
  renamed_ = true;
}

int openUnnamedScratch(const std::string& directory, const std::string& reportAs) {
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // No O_TMPFILE here: created and removed at once, with no signal in
  // between, so the name is never left behind.
  TerminationSignalsBlocked blocked;
  std::string pattern = directory + "/.tgXXXXXX";
  const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (named < 0) fail(reportAs, errno);
  ::unlink(pattern.c_str());
  return named;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace terragram
