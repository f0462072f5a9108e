/*
 * Opens an archive, decodes its header and metadata at once, and later walks its directories to
 * hand each tile's bytes to a callback. The walk relies on the section offsets in the header that
 * the constructor decoded. File contents are read through readAt, which checks each range against
 * the size taken at opening.
 */
#include "export/pmtiles_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace terragram::exporter {

PmtilesReader::PmtilesReader(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    throw std::system_error(errno, std::generic_category(), path);
  }
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + ": not a regular file");
  size_ = static_cast<std::uint64_t>(st.st_size);
  try {
    // Capped at the file size, so a file shorter than a header is left to decodeHeader to judge
    // instead of failing in readAt.
    header_ = pmtiles::decodeHeader(readAt(0, std::min<std::uint64_t>(size_, pmtiles::kHeaderSize)));
    if (header_.internalCompression != 2) throw std::runtime_error("directories not gzip-compressed");
    metadata_ = pmtiles::gunzip(readAt(header_.metadataOffset, header_.metadataLength));
  } catch (const std::system_error&) {
    // Passed on as it is: it already names the path, and rewrapping would lose its error code.
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

PmtilesReader::~PmtilesReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::string PmtilesReader::readAt(std::uint64_t offset, std::uint64_t length) {
  // Subtracting avoids offset + length, which could wrap around. With size 100 and offset 90, a
  // length of 20 exceeds the 10 bytes left and is refused.
  if (offset > size_ || length > size_ - offset) {
    throw std::runtime_error(path_ + ": truncated archive (a section reaches past its end)");
  }
  std::string out(length, '\0');
  std::size_t done = 0;
  // pread may deliver less than asked. A result of 0 before the end means the file has shrunk
  // since it was opened, and is reported as EIO.
  while (done < length) {
    const ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), path_);
    done += static_cast<std::size_t>(n);
  }
  return out;
}

void PmtilesReader::walk(const std::vector<pmtiles::Entry>& entries, int depth,
                         const std::function<void(std::uint64_t, std::string_view)>& visit) {
  // The root is depth 0, so up to three levels of leaves are followed; the limit also ends a
  // directory that leads back to itself.
  if (depth > 3) throw std::runtime_error(path_ + ": directories nested too deep");
  for (const pmtiles::Entry& e : entries) {
    // Run length 0 marks a leaf directory, walked on the spot to keep the order of the entries.
    if (e.runLength == 0) {
      walk(pmtiles::decodeDirectory(pmtiles::gunzip(readAt(header_.leafOffset + e.offset, e.length))),
           depth + 1, visit);
      continue;
    }
    if (e.offset + e.length > header_.dataLength) {
      throw std::runtime_error(path_ + ": a tile reaches past the tile data");
    }
    const std::string tile = readAt(header_.dataOffset + e.offset, e.length);
    // Tile 5 with run length 3 is visited as 5, 6 and 7. The bytes belong to this loop's string,
    // so visit must copy what it wants to keep.
    for (std::uint32_t i = 0; i < e.runLength; ++i) visit(e.tileId + i, tile);
  }
}

void PmtilesReader::forEachTile(const std::function<void(std::uint64_t, std::string_view)>& visit) {
  std::vector<pmtiles::Entry> root;
  try {
    root = pmtiles::decodeDirectory(pmtiles::gunzip(readAt(header_.rootOffset, header_.rootLength)));
  } catch (const std::system_error&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(path_ + ": " + e.what());
  }
  walk(root, 0, visit);
}

}  // namespace terragram::exporter
