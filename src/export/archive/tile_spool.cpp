/*
 * Appends tiles to a scratch file through a memory buffer and finds repeated contents through a
 * hash table. store probes the table, lets sameAs compare the real bytes, and appends only new
 * content. Offsets below flushed_ are in the file and the rest, up to size_, is still in buffer_,
 * so read and copyTo flush before they touch bytes that have not been written.
 */
#include "export/archive/tile_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "image/temporary_files.h"

namespace terragram::exporter {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr int kLengthBits = 24;  // a tile is below 16 MiB

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::system_error(error, std::generic_category(), what);
}

std::uint64_t contentHash(std::string_view bytes) {
  // 0 marks an empty slot, so a hash of 0 becomes 1; a clash this causes is settled by comparing
  // the bytes.
  const std::uint64_t h = std::hash<std::string_view>{}(bytes);
  return h == 0 ? 1 : h;
}

}  // namespace

TileSpool::TileSpool(const std::string& directory, const std::string& archive) : name_(archive) {
  fd_ = openUnnamedScratch(directory, name_);
  buffer_.reserve(kBufferSize);
  slots_.resize(1024);
}

TileSpool::~TileSpool() {
  if (fd_ >= 0) ::close(fd_);
}

void TileSpool::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                               static_cast<off_t>(flushed_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(name_, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  flushed_ += buffer_.size();
  buffer_.clear();
}

void TileSpool::read(std::uint64_t offset, std::uint32_t length, std::string& out) {
  if (offset + length > flushed_) flush();
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Reading 0 bytes sets no errno, so a file that ends early is reported as EIO.
    if (n <= 0) fail(name_, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
}

bool TileSpool::sameAs(std::uint64_t offset, std::uint32_t length, std::string_view bytes) {
  if (length != bytes.size()) return false;
  read(offset, length, scratch_);
  return scratch_ == bytes;
}

// Doubling keeps the slot count a power of two, which `& mask` needs. Slots are placed anew
// because the wider mask can change their index.
void TileSpool::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.hash == 0) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

TileSpool::Place TileSpool::store(std::string_view bytes) {
  if (bytes.empty() || bytes.size() >= (std::size_t{1} << kLengthBits)) {
    throw std::length_error("a tile of " + std::to_string(bytes.size()) + " bytes");
  }
  const std::uint64_t hash = contentHash(bytes);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  // Different contents may share a hash, so a failed comparison goes on probing; the loop ends at
  // an empty slot, where the new content belongs.
  for (; slots_[i].hash != 0; i = (i + 1) & mask) {
    if (slots_[i].hash != hash) continue;
    const std::uint64_t offset = slots_[i].place >> kLengthBits;
    const auto length = static_cast<std::uint32_t>(slots_[i].place & ((1u << kLengthBits) - 1));
    if (sameAs(offset, length, bytes)) return {offset, length, false};
  }
  const Place place{size_, static_cast<std::uint32_t>(bytes.size()), true};
  // Offset 5 and length 3 pack to 5 * 16777216 + 3 = 83886083; the size check above keeps the
  // length within its 24 bits.
  slots_[i] = {hash, place.offset << kLengthBits | place.length};
  // Kept at most three quarters full, so a probe always meets an empty slot: 1024 slots grow at
  // the 769th content.
  if (++used_ * 4 > slots_.size() * 3) grow();
  if (buffer_.size() + bytes.size() > kBufferSize) flush();
  buffer_.append(bytes);
  size_ += bytes.size();
  return place;
}

void TileSpool::copyTo(ByteSink& sink) {
  flush();
  std::string chunk;
  for (std::uint64_t at = 0; at < size_; at += kBufferSize) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBufferSize, size_ - at));
    read(at, n, chunk);
    sink.write(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
  }
}

}  // namespace terragram::exporter
