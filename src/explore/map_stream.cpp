#include "explore/map_stream.h"

#include <cstring>
#include <stdexcept>
#include <thread>

#include "image/byte_sink.h"
#include "image/png_writer.h"
#include "shell/map_arguments.h"
#include "map/map_render.h"
#include "map/palette.h"
#include "shell/runtime_config.h"
#include "run/worker_pool.h"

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
  const auto samples = static_cast<std::uint16_t>(request.window.samples);
  // As the map command does: one pool renders the bands and compresses the
  // image data; it outlives the writer.
  WorkerPool pool(threads);
  StreamSink sink(stream);
  PngWriter png(sink, samples, samples, genColorMap(request.palette), &pool);
  const std::vector<float> xs = sampleCoordinates(request.window.xmin, request.window.width, samples);
  const std::vector<float> ys = sampleCoordinates(request.window.ymin, request.window.width, samples);
  MapRenderSettings settings;
  settings.threads = threads;
  settings.scalar = runtimeConfig().scalar;
  settings.cancel = stream.cancelFlag();
  settings.runner = &pool;
  renderMap(xs, ys, request.spiral, settings,
            [&png](const std::uint8_t* pixels, std::size_t rows) { png.writeRows(pixels, rows); });
  png.finish();
}

}  // namespace

std::shared_ptr<MapStream> MapStream::start(const MapRequest& request, unsigned threads,
                                            std::function<void()> onExit) {
  std::shared_ptr<MapStream> stream(new MapStream());
  std::thread([stream, request, threads, onExit = std::move(onExit)] {
    bool ok = false;
    try {
      produce(*stream, request, threads);
      ok = true;
    } catch (const std::exception&) {
      ok = false;  // cancelled (Interrupted), or the encoder refused: the reader sees a broken stream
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
  ok_ = ok && !cancelled_;
  unparkLocked(lock);
}

void MapStream::unparkLocked(std::unique_lock<std::mutex>& lock) {
  if (!unpark_) return;
  const Unpark unpark = unpark_;
  void* arg = parkArg_;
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
