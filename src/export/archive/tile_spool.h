// The tile data of an archive being written: tiles appended to an unnamed
// file beside the archive (gone with the process however it ends), with an
// index of their contents so that a tile seen before is found again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image/byte_sink.h"

namespace terragram::exporter {

class TileSpool {
 public:
  // The file goes in `directory`, so that copying it out stays on one disk.
  // Failures name `archive`, the file whose tile data it holds: a full
  // disk or a file size limit is that file's failure.
  TileSpool(const std::string& directory, const std::string& archive);
  ~TileSpool();
  TileSpool(const TileSpool&) = delete;
  TileSpool& operator=(const TileSpool&) = delete;

  struct Place {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool added = false;  // new content, appended now
  };
  // Where `bytes` is stored: an earlier tile's place when equal, else a new one.
  Place store(std::string_view bytes);

  std::uint64_t size() const { return size_; }
  // Reads `length` bytes at `offset` into `out`.
  void read(std::uint64_t offset, std::uint32_t length, std::string& out);
  // Copies everything stored to `sink`.
  void copyTo(ByteSink& sink);

 private:
  void flush();
  bool sameAs(std::uint64_t offset, std::uint32_t length, std::string_view bytes);
  void grow();

  int fd_ = -1;
  std::string name_;  // the archive's, for messages
  std::uint64_t size_ = 0, flushed_ = 0;
  std::string buffer_;
  std::string scratch_;
  // Open addressing: the contents' hash and place (offset << 24 | length).
  struct Slot {
    std::uint64_t hash = 0;  // 0: empty
    std::uint64_t place = 0;
  };
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace terragram::exporter
