/*
 * Runs one thread that waits in epoll and calls back once when a watched socket's peer closes.
 * Each watch has an id, which epoll hands back with the event and entries_ maps to the callback.
 * Id 0 is kept for the wake-up descriptor, whose event ends the thread.
 */
#include "explore/disconnect_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>

namespace terragram::explore {

DisconnectWatch::DisconnectWatch() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &event);
  thread_ = std::thread([this] { run(); });
}

DisconnectWatch::~DisconnectWatch() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
  // The thread must have ended before the descriptors it waits on are closed.
  thread_.join();
  close(wakeFd_);
  close(epoll_);
}

std::uint64_t DisconnectWatch::watch(int fd, OnHangUp onHangUp, void* arg) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = nextId_++;
  epoll_event event{};
  event.events = EPOLLRDHUP | EPOLLONESHOT;  // EPOLLHUP and EPOLLERR are always reported
  event.data.u64 = id;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  // Still under the lock, so an event that fires right after the registration above waits in run
  // until this entry exists.
  entries_[id] = Entry{fd, onHangUp, arg};
  return id;
}

void DisconnectWatch::unwatch(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void DisconnectWatch::run() {
  epoll_event events[64];
  while (true) {
    const int n = epoll_wait(epoll_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == 0) return;
      // Reported under the lock, so an unwatch that returned first, or one
      // waiting for it, never sees the callback run on a freed argument.
      std::lock_guard lock(mutex_);
      const auto it = entries_.find(id);
      // The event was already fetched when unwatch removed its entry. Ids count up, so it is not
      // mistaken for a newer watch on the same fd.
      if (it == entries_.end()) continue;
      // Copied, because the entry is erased before the callback runs.
      const Entry entry = it->second;
      epoll_ctl(epoll_, EPOLL_CTL_DEL, entry.fd, nullptr);
      entries_.erase(it);
      entry.onHangUp(entry.arg);
    }
  }
}

}  // namespace terragram::explore
