// /map.png: a whole map rendered on its own thread into a small bounded
// buffer that the HTTP library drains as the client reads, so memory stays
// flat for any size and a slow client slows the render instead of growing
// the buffer. The encoder is the map command's, so the bytes are its bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "explore/routes.h"

namespace terragram::explore {

class MapStream {
 public:
  // Called (on the producing thread) when bytes or the end arrive for a
  // reader that parked itself; `arg` is the one given to read().
  using Unpark = void (*)(void* arg);

  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

  // Starts rendering at once. `onExit` runs on the producing thread as its
  // last action, after the stream's last use of anything it was given.
  static std::shared_ptr<MapStream> start(const MapRequest& request, unsigned threads,
                                          std::function<void()> onExit);

  enum : long { kParked = 0, kEnd = -1, kFailed = -2 };
  // Copies up to `max` bytes; kEnd after the last byte, kFailed if the
  // render failed or was cancelled. When nothing is ready it calls
  // park(parkArg) with the stream's lock held and returns kParked; unpark
  // (parkArg) follows exactly once when something is ready.
  long read(char* out, std::size_t max, void (*park)(void*), Unpark unpark, void* parkArg);

  // The reader has gone: the render stops at its next write.
  void cancel();

  // The producer side (used by the rendering thread).
  void write(const unsigned char* data, std::size_t size);
  void close(bool ok);
  // Set by cancel(): the render polls it between bands.
  const std::atomic<bool>* cancelFlag() const { return &cancelFlag_; }

 private:
  MapStream() = default;
  void unparkLocked(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable space_;
  std::string buffer_;
  std::size_t readPos_ = 0;
  bool closed_ = false, ok_ = false, cancelled_ = false;
  std::atomic<bool> cancelFlag_{false};
  Unpark unpark_ = nullptr;
  void* parkArg_ = nullptr;
};

}  // namespace terragram::explore
