/*
 * Keeps entries in a list ordered by use, with a hash map from key to list position. A lookup
 * moves its entry to the front, and an insert evicts from the back until the new cost fits. One
 * mutex guards list, map and byte count, which must change together.
 */
#include "explore/tile_cache.h"

#include <cstdio>

namespace terragram::explore {

std::string entityTag(const std::string& bytes) {
  std::uint64_t h = 14695981039346656037ull;  // 64-bit FNV-1a
  // Unsigned, because a negative char would sign-extend and disturb the high bits of h.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char text[21];
  std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(h));
  return text;
}

std::shared_ptr<const EncodedTile> TileCache::find(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // splice relinks the node without invalidating iterators, so index_ stays right.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->tile;
}

void TileCache::insert(std::uint64_t key, std::shared_ptr<const EncodedTile> tile) {
  // Capacity, not size, is what the strings really occupy.
  const std::uint64_t cost = tile->png.capacity() + tile->etag.capacity() + kEntryOverhead;
  std::lock_guard lock(mutex_);
  if (cost > budget_) return;
  // The old entry's cost comes off first, or the key would be counted twice.
  if (const auto it = index_.find(key); it != index_.end()) {
    used_ -= it->second->cost;
    order_.erase(it->second);
    index_.erase(it);
  }
  while (used_ + cost > budget_ && !order_.empty()) {
    used_ -= order_.back().cost;
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Entry{key, std::move(tile), cost});
  index_[key] = order_.begin();
  used_ += cost;
}

std::uint64_t TileCache::bytes() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t TileCache::size() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

}  // namespace terragram::explore
