/*
 * Couples a rendering thread to a reader through one buffer guarded by mutex_. The producer
 * appends through StreamSink and blocks while 1 MiB is unread. read does not wait for data: it
 * takes what is there or parks the reader, which the next write or close unparks. close records
 * how the render ended, and the reader learns it once the buffer is empty. cancel wakes a blocked
 * producer and raises the flag handed to the render.
 */
#include "explore/map_stream.h"

#include <cstring>
#include <stdexcept>
#include <thread>

#include "image/byte_sink.h"
#include "formats/heightmap.h"
#include "map/render.h"
#include "platform/runtime_config.h"

namespace terragram::explore {
namespace {

class StreamSink : public ByteSink {
 public:
  explicit StreamSink(MapStream& stream) : stream_(stream) {}
  void write(const unsigned char* data, std::size_t size) override { stream_.write(data, size); }
  void flush() override {}
  void commit() override {}

 private:
  MapStream& stream_;
};

void produce(MapStream& stream, const MapRequest& request, unsigned threads) {
  StreamSink sink(stream);
  RenderContext context;
  context.threads = threads;
  context.scalar = runtimeConfig().scalar;
  context.cancel = stream.cancelFlag();
  const Window& w = request.window;
  const terragram::Window window{w.xmin, w.ymin, w.width, w.samples};
  if (request.heights) {
    renderHeightmap(window, request.spiral, *request.heights, context, sink);
  } else {
    renderPng(window, request.spiral, PngOptions{request.palette}, context, sink);
  }
}

}  // namespace

std::shared_ptr<MapStream> MapStream::start(const MapRequest& request, unsigned threads,
                                            std::function<void()> onExit) {
  // The private constructor rules out std::make_shared. The thread captures its own share, so the
  // stream outlives a reader that leaves first.
  std::shared_ptr<MapStream> stream(new MapStream());
  std::thread([stream, request, threads, onExit = std::move(onExit)] {
    bool ok = false;
    try {
      produce(*stream, request, threads);
      ok = true;
    } catch (const std::exception&) {
      ok = false;  // cancelled (Cancelled), or the encoder refused: the reader sees a broken stream
    }
    stream->close(ok);
    onExit();
  }).detach();
  return stream;
}

void MapStream::write(const unsigned char* data, std::size_t size) {
  std::unique_lock lock(mutex_);
  while (size > 0) {
    space_.wait(lock, [this] { return cancelled_ || buffer_.size() - readPos_ < kBufferBytes; });
    if (cancelled_) throw std::runtime_error("map stream cancelled");
    // Bytes already read are dropped only once they make up half of the buffer, so the rest is not
    // moved on every write. Until then they are fewer than the unread ones, which keeps the string
    // below 2 MiB.
    if (readPos_ > 0 && readPos_ >= buffer_.size() / 2) {
      buffer_.erase(0, readPos_);
      readPos_ = 0;
    }
    const std::size_t room = kBufferBytes - (buffer_.size() - readPos_);
    const std::size_t n = std::min(room, size);
    buffer_.append(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    unparkLocked(lock);
  }
}

void MapStream::close(bool ok) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  // A cancel that came before this makes the result a failure, even if the render finished.
  ok_ = ok && !cancelled_;
  unparkLocked(lock);
}

void MapStream::unparkLocked(std::unique_lock<std::mutex>& lock) {
  if (!unpark_) return;
  const Unpark unpark = unpark_;
  void* arg = parkArg_;
  // Cleared before the lock is released, so one park gets one unpark. The callback runs unlocked,
  // so a read that follows from it can take the mutex.
  unpark_ = nullptr;
  lock.unlock();
  unpark(arg);
  lock.lock();
}

long MapStream::read(char* out, std::size_t max, void (*park)(void*), Unpark unpark,
                     void* parkArg) {
  std::lock_guard lock(mutex_);
  const std::size_t available = buffer_.size() - readPos_;
  if (available > 0) {
    const std::size_t n = std::min(available, max);
    std::memcpy(out, buffer_.data() + readPos_, n);
    readPos_ += n;
    space_.notify_one();
    return static_cast<long>(n);
  }
  if (closed_) return ok_ ? kEnd : kFailed;
  // Parked before the producer can see it, so the unpark always follows.
  park(parkArg);
  unpark_ = unpark;
  parkArg_ = parkArg;
  return kParked;
}

void MapStream::cancel() {
  std::lock_guard lock(mutex_);
  // A parked reader stays parked: the producer unparks it when it stops.
  cancelled_ = true;
  cancelFlag_.store(true, std::memory_order_relaxed);
  space_.notify_all();
}

}  // namespace terragram::explore
