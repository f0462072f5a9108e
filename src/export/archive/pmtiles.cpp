/*
 * Converts archive headers, directories and compressed blocks to bytes and back, wholly in memory
 * and with no state kept between calls. The header uses fixed little-endian fields, directories
 * use variable-length integers, and each encoder and its decoder must keep the same field order.
 * buildDirectories combines the parts: it encodes and compresses the entries, and splits them into
 * leaves when a single root would be too large. Failures are reported as std::runtime_error with a
 * short reason.
 */
#include "export/archive/pmtiles.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace terragram::exporter::pmtiles {
namespace {

// Writes seven bits per byte, lowest first, with the top bit set on all but the last byte: 300
// becomes AC 02. Zero still takes one byte.
void putVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Reads one number and moves `at` past it, so successive calls walk through a column. The loop
// stops after ten bytes, which also keeps the shift below 64.
std::uint64_t getVarint(std::string_view bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= bytes.size()) throw std::runtime_error("ends inside an entry");
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    value |= std::uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return value;
  }
  throw std::runtime_error("a number runs past 64 bits");
}

// A negative value is sign-extended by the widening, but only its low sizeof(T) bytes are written,
// so an int32 of -1 becomes four FF bytes.
template <typename T>
void putLE(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff));
  }
}

// There is no bounds check: the caller must know that sizeof(T) bytes follow `at`. Going through
// unsigned char keeps bytes of 0x80 and above from being sign-extended into the higher ones.
template <typename T>
T getLE(std::string_view bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  }
  return static_cast<T>(value);
}

}  // namespace

// Fields are appended without padding, so their order and widths fix every later offset: 8 bytes
// of magic and version, 88 of 64-bit numbers, 6 single bytes, 16 of bounds and 9 for the centre
// make kHeaderSize, 127.
std::string encodeHeader(const Header& h) {
  std::string out = "PMTiles";
  out.push_back(3);
  for (std::uint64_t v : {h.rootOffset, h.rootLength, h.metadataOffset, h.metadataLength,
                          h.leafOffset, h.leafLength, h.dataOffset, h.dataLength, h.addressedTiles,
                          h.tileEntries, h.tileContents}) {
    putLE(out, v);
  }
  out.push_back(h.clustered ? 1 : 0);
  out.push_back(static_cast<char>(h.internalCompression));
  out.push_back(static_cast<char>(h.tileCompression));
  out.push_back(static_cast<char>(h.tileType));
  out.push_back(static_cast<char>(h.minZoom));
  out.push_back(static_cast<char>(h.maxZoom));
  for (std::int32_t v : {h.minLon, h.minLat, h.maxLon, h.maxLat}) putLE(out, v);
  out.push_back(static_cast<char>(h.centerZoom));
  putLE(out, h.centerLon);
  putLE(out, h.centerLat);
  return out;
}

Header decodeHeader(std::string_view bytes) {
  // The length is tested first, which keeps the fixed offsets used below within the bytes.
  // Anything after the header is ignored.
  if (bytes.size() < kHeaderSize || bytes.substr(0, 7) != "PMTiles" || bytes[7] != 3) {
    throw std::runtime_error("not a PMTiles version 3 archive");
  }
  Header h;
  // The order must match the list in encodeHeader. Eleven fields of 8 bytes from offset 8 end at
  // 96, where the single bytes begin.
  std::uint64_t* const fields[] = {&h.rootOffset,     &h.rootLength,  &h.metadataOffset,
                                   &h.metadataLength, &h.leafOffset,  &h.leafLength,
                                   &h.dataOffset,     &h.dataLength,  &h.addressedTiles,
                                   &h.tileEntries,    &h.tileContents};
  std::size_t at = 8;
  for (std::uint64_t* f : fields) {
    *f = getLE<std::uint64_t>(bytes, at);
    at += 8;
  }
  h.clustered = bytes[96] == 1;
  h.internalCompression = static_cast<std::uint8_t>(bytes[97]);
  h.tileCompression = static_cast<std::uint8_t>(bytes[98]);
  h.tileType = static_cast<std::uint8_t>(bytes[99]);
  h.minZoom = static_cast<std::uint8_t>(bytes[100]);
  h.maxZoom = static_cast<std::uint8_t>(bytes[101]);
  h.minLon = getLE<std::int32_t>(bytes, 102);
  h.minLat = getLE<std::int32_t>(bytes, 106);
  h.maxLon = getLE<std::int32_t>(bytes, 110);
  h.maxLat = getLE<std::int32_t>(bytes, 114);
  h.centerZoom = static_cast<std::uint8_t>(bytes[118]);
  h.centerLon = getLE<std::int32_t>(bytes, 119);
  h.centerLat = getLE<std::int32_t>(bytes, 123);
  return h;
}

// Columns of varints: the entry count, then the tile numbers as
// differences, the run lengths, the lengths, and the offsets (0 for "right
// after the previous entry's bytes", else offset + 1).
std::string encodeDirectory(const std::vector<Entry>& entries) {
  std::string out;
  putVarint(out, entries.size());
  std::uint64_t last = 0;
  for (const Entry& e : entries) {
    // Entries must be in ascending tile number order, or the unsigned difference wraps to a huge
    // number. Tiles 5, 6 and 9 are stored as 5, 1, 3.
    putVarint(out, e.tileId - last);
    last = e.tileId;
  }
  for (const Entry& e : entries) putVarint(out, e.runLength);
  for (const Entry& e : entries) putVarint(out, e.length);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The first entry has no predecessor, so its offset is written out: offset 0 becomes 1. If it
    // is 100 bytes long, a second entry at offset 100 is stored as 0.
    const bool follows =
        i > 0 && entries[i].offset == entries[i - 1].offset + entries[i - 1].length;
    putVarint(out, follows ? 0 : entries[i].offset + 1);
  }
  return out;
}

std::vector<Entry> decodeDirectory(std::string_view bytes, std::uint64_t maxEntries) {
  std::size_t at = 0;
  const std::uint64_t n = getVarint(bytes, at);
  // Four columns of at least one byte each.
  if (n > (bytes.size() - at) / 4) {
    throw std::runtime_error("claims " + std::to_string(n) + " entries in " +
                             std::to_string(bytes.size()) + " bytes");
  }
  if (n > maxEntries) {
    throw std::runtime_error("claims " + std::to_string(n) + " entries, more than the " +
                             std::to_string(maxEntries) + " left to read");
  }
  std::vector<Entry> entries(n);
  std::uint64_t last = 0;
  // The running sum undoes the differences: 5, 1, 3 become 5, 6, 9.
  for (Entry& e : entries) e.tileId = last += getVarint(bytes, at);
  for (Entry& e : entries) e.runLength = static_cast<std::uint32_t>(getVarint(bytes, at));
  for (Entry& e : entries) e.length = static_cast<std::uint32_t>(getVarint(bytes, at));
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = getVarint(bytes, at);
    if (v == 0 && i == 0) throw std::runtime_error("the first entry has no offset");
    // A 0 needs the previous entry's length, which is known here because the length column comes
    // before the offsets.
    entries[i].offset = v == 0 ? entries[i - 1].offset + entries[i - 1].length : v - 1;
  }
  return entries;
}

std::string gzip(std::string_view data) {
  z_stream s{};
  // windowBits 15 + 16: a gzip wrapper, whose time stamp zlib leaves 0.
  if (deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib: cannot start compressing");
  }
  // deflateBound gives the worst case for the settings just made, so one deflate call with
  // Z_FINISH has room for the whole stream and no loop is needed.
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  // The status is tested after deflateEnd, so the stream's memory is released before a throw.
  if (status != Z_STREAM_END) throw std::runtime_error("zlib: cannot compress");
  return out;
}

std::string gunzip(std::string_view data, std::size_t limit) {
  // avail_in is a 32-bit count, and a longer input would be cut off silently by the cast.
  if (data.size() > UINT32_MAX) throw std::runtime_error("too long to inflate");
  z_stream s{};
  // Adding 32 to the window bits lets zlib accept either a gzip or a zlib wrapper.
  if (inflateInit2(&s, 15 + 32) != Z_OK) throw std::runtime_error("zlib: cannot start inflating");
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[65536];
  int status = Z_OK;
  while (status == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buffer);
    s.avail_out = sizeof buffer;
    status = inflate(&s, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - s.avail_out;
    // The output never grows past the limit, so the subtraction cannot wrap. With a limit of
    // 100000, a first full piece of 65536 leaves 34464, and a second full piece throws before it
    // is appended.
    if (produced > limit - out.size()) {
      inflateEnd(&s);
      throw std::runtime_error("inflates to more than " + std::to_string(limit) +
                               " bytes, the most a reader takes");
    }
    out.append(buffer, produced);
    if (status == Z_BUF_ERROR && s.avail_in == 0) break;
  }
  inflateEnd(&s);
  // Input that is empty or stops early ends the loop with Z_BUF_ERROR, and so is refused here too.
  if (status != Z_STREAM_END) throw std::runtime_error("corrupt gzip data");
  return out;
}

Directories buildDirectories(const std::vector<Entry>& entries) {
  const std::size_t budget = kRootLimit - kHeaderSize;
  Directories d;
  d.root = gzip(encodeDirectory(entries));
  if (d.root.size() <= budget) return d;
  // Leaves of at least 4096 entries, about 3500 of them; larger leaves
  // until the root's entries fit.
  std::size_t leafSize = std::max<std::size_t>(entries.size() / 3500, 4096);
  while (true) {
    std::vector<Entry> root;
    // Each attempt starts afresh, since the offsets in the root count from the start of this
    // string.
    d.leaves.clear();
    for (std::size_t first = 0; first < entries.size(); first += leafSize) {
      const std::size_t last = std::min(entries.size(), first + leafSize);
      const std::string leaf = gzip(encodeDirectory(
          std::vector<Entry>(entries.begin() + static_cast<std::ptrdiff_t>(first),
                             entries.begin() + static_cast<std::ptrdiff_t>(last))));
      // The root entry holds the leaf's first tile number, its start and its compressed length. It
      // must be added before the leaf is appended, while the size of d.leaves is still that start.
      root.push_back({entries[first].tileId, d.leaves.size(),
                      static_cast<std::uint32_t>(leaf.size()), 0});
      d.leaves += leaf;
    }
    d.root = gzip(encodeDirectory(root));
    if (d.root.size() <= budget) return d;
    // Growing by a fifth, 4096 to 4915 to 5898, means fewer leaves and a smaller root, so the loop
    // ends.
    leafSize += leafSize / 5;
  }
}

}  // namespace terragram::exporter::pmtiles
