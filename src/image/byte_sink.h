// Where encoded image bytes go: a file, standard output, a pipe.
#pragma once

#include <cstddef>
#include <string>

namespace terragram {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Both throw an exception of the std::runtime_error family on failure.
  virtual void write(const unsigned char* data, std::size_t size) = 0;
  virtual void flush() = 0;
  // Everything has been written: make it visible under the name the user
  // gave. A sink destroyed without commit() leaves no trace of itself.
  virtual void commit() = 0;
};

// Keeps everything in memory, e.g. a tile on its way to a cache.
class StringSink final : public ByteSink {
 public:
  void write(const unsigned char* data, std::size_t size) override {
    bytes.append(reinterpret_cast<const char*>(data), size);
  }
  void flush() override {}
  void commit() override {}
  std::string bytes;
};

}  // namespace terragram
