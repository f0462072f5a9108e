// Where encoded image bytes go: a file, standard output, a pipe.
#pragma once

#include <cstddef>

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

}  // namespace terragram
