// Notices clients that hang up while their request is parked: the HTTP
// library stops watching a suspended connection's socket, so this thread
// watches it for the peer's close (EPOLLRDHUP) until the request resumes.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace terragram::explore {

class DisconnectWatch {
 public:
  // Called on the watching thread with the `arg` given to watch().
  using OnHangUp = void (*)(void* arg);

  DisconnectWatch();
  ~DisconnectWatch();
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;

  // Starts watching `fd`; the returned id ends it. Returns 0 if the socket
  // cannot be watched (then nothing is ever reported for it).
  std::uint64_t watch(int fd, OnHangUp onHangUp, void* arg);
  // After unwatch returns, onHangUp is not running and will not run for id.
  void unwatch(std::uint64_t id);

 private:
  void run();

  struct Entry {
    int fd;
    OnHangUp onHangUp;
    void* arg;
  };
  int epoll_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the thread
  std::recursive_mutex mutex_;  // held while a hang-up is reported
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t nextId_ = 1;
  std::thread thread_;
};

}  // namespace terragram::explore
