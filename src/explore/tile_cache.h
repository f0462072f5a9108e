// Encoded tiles kept in memory, least recently used first out, within a
// byte budget that counts each entry's bytes and bookkeeping. Thread-safe.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace terragram::explore {

struct EncodedTile {
  std::string png;
  std::string etag;  // strong: a digest of the bytes, quoted
};

// The quoted strong entity tag of `bytes`.
std::string entityTag(const std::string& bytes);

class TileCache {
 public:
  explicit TileCache(std::uint64_t budgetBytes) : budget_(budgetBytes) {}

  std::shared_ptr<const EncodedTile> find(std::uint64_t key);
  // Entries larger than the whole budget are not kept.
  void insert(std::uint64_t key, std::shared_ptr<const EncodedTile> tile);

  std::uint64_t bytes() const;
  std::size_t size() const;

  // What one entry costs besides its PNG and tag: list and hash nodes,
  // the shared block. Generous, so the budget bounds real memory.
  static constexpr std::uint64_t kEntryOverhead = 192;

 private:
  struct Entry {
    std::uint64_t key;
    std::shared_ptr<const EncodedTile> tile;
    std::uint64_t cost;
  };
  using List = std::list<Entry>;

  mutable std::mutex mutex_;
  std::uint64_t budget_;
  std::uint64_t used_ = 0;
  List order_;  // most recently used first
  std::unordered_map<std::uint64_t, List::iterator> index_;
};

}  // namespace terragram::explore
