/*
 * Finds command records by the longest stored key that starts a word, and cuts command lines into
 * such words. The trie is one growing vector of nodes that refer to each other by number, so a
 * walk is a chain of index steps from node 0, and storing, lookup, removal and listing agree on
 * slots by folding characters the same way. The tokenizer shares nothing with the trie: two
 * constant tables give its next state and say whether a byte is kept.
 */
#include "input/input.h"

#include <algorithm>
#include <cstddef>

namespace terragram {

functdata::functdata(inputProcessor c, int a, std::string h)
    : call(std::move(c)), argC(a), help(std::move(h)) {}

void functdata::operator()(std::vector<std::string> in) { call(std::move(in)); }

namespace {

// Slot of a character: the top bit is cleared and 0 becomes 127, so slot 0
// is never used and bytes above 127 share the slots of the lower half.
std::size_t fold(char c) {
  unsigned code = static_cast<unsigned char>(c) & 127u;
  // For example 0xE9 lands in slot 0x69, that of 'i', while 0x80 becomes 0 and then 127.
  return code == 0 ? 127 : code;
}

}  // namespace

input_indexed_trie::input_indexed_trie() : index{mapNull()} {}

input_indexed_trie::node input_indexed_trie::mapNull() {
  node n;
  n.fill(slot{0, nullptr});
  return n;
}

functdata* input_indexed_trie::longestPrefix(std::string key, int* len) {
  if (key.empty()) return nullptr;
  *len = 0;
  functdata* result = nullptr;
  std::size_t p = 0;
  // The last character is handled after the loop because its child is not needed. The empty-key
  // return above keeps this subtraction from wrapping.
  const std::size_t last = key.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    const slot& s = index[p][fold(key[i])];
    // A longer match replaces a shorter one: with "ma" and "map" stored, "mapx" sets the length to
    // 2, then 3, and stops at 'p', which has no child.
    if (s.second != nullptr) {
      result = s.second;
      *len = static_cast<int>(i + 1);
    }
    if (s.first == 0) return result;
    p = static_cast<std::size_t>(s.first);
  }
  const slot& s = index[p][fold(key[last])];
  if (s.second != nullptr) {
    result = s.second;
    *len = static_cast<int>(key.size());
  }
  return result;
}

void input_indexed_trie::insert(std::string key, functdata* data) {
  if (key.empty()) return;
  std::size_t p = 0;
  for (std::size_t i = 0; i + 1 < key.size(); ++i) {
    const std::size_t c = fold(key[i]);
    if (index[p][c].first == 0) {
      // The new node's number is the size before push_back. That call may move the nodes, so only
      // indexes are carried across it, no references.
      index[p][c].first = static_cast<int>(index.size());
      index.push_back(mapNull());
    }
    p = static_cast<std::size_t>(index[p][c].first);
  }
  index[p][fold(key.back())].second = data;
}

void input_indexed_trie::insert(std::vector<std::pair<std::string, functdata*>> data) {
  // std::string compares bytes as unsigned values, the longer key last
  // where one is a prefix of the other.
  std::sort(data.begin(), data.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [key, record] : data) insert(std::move(key), record);
}

void input_indexed_trie::fast_remove(std::string key) {
  if (key.empty()) return;
  std::size_t p = 0;
  for (std::size_t i = 0; i + 1 < key.size(); ++i) {
    const int child = index[p][fold(key[i])].first;
    if (child == 0) return;
    p = static_cast<std::size_t>(child);
  }
  // A reference, so the null below reaches the slot itself. The record must come from new and not
  // be stored under a second key, which would keep a dangling pointer.
  functdata*& record = index[p][fold(key.back())].second;
  delete record;
  record = nullptr;
}

void input_indexed_trie::reduce() {}

std::vector<std::string> input_indexed_trie::allWithPrefix(std::string key) {
  std::vector<std::string> result;
  if (key.empty()) return result;
  // Results are therefore spelled in folded characters, and the steps below index slots without
  // folding again.
  for (char& c : key) c = static_cast<char>(fold(c));
  std::size_t p = 0;
  for (std::size_t i = 0; i + 1 < key.size(); ++i) {
    const int child = index[p][static_cast<unsigned char>(key[i])].first;
    if (child == 0) return result;
    p = static_cast<std::size_t>(child);
  }
  const slot& s = index[p][static_cast<unsigned char>(key.back())];
  if (s.second != nullptr) result.push_back(key);
  if (s.first == 0) return result;
  std::vector<std::string> below = i_getNodes(static_cast<unsigned>(s.first), key);
  result.insert(result.end(), std::make_move_iterator(below.begin()),
                std::make_move_iterator(below.end()));
  return result;
}

std::vector<input_indexed_trie::node> input_indexed_trie::getIndex() { return index; }

std::vector<std::string> input_indexed_trie::i_getNodes(unsigned p, std::string prefix) {
  std::vector<std::string> result;
  // Ascending codes, with a key pushed before the longer ones under it, give ascending byte order.
  for (std::size_t j = 0; j < 128; ++j) {
    const slot& s = index[p][j];
    std::string key = prefix + static_cast<char>(j);
    if (s.second != nullptr) result.push_back(key);
    if (s.first != 0) {
      std::vector<std::string> below = i_getNodes(static_cast<unsigned>(s.first), key);
      result.insert(result.end(), std::make_move_iterator(below.begin()),
                    std::make_move_iterator(below.end()));
    }
  }
  return result;
}

namespace {

// Character classes (columns of the transition table).
enum CharClass { kOther, kSingleQuote, kDoubleQuote, kBackslash, kSpace };

// States: 0 between tokens, 1 unquoted, 2 in single quotes, 3 in double
// quotes, 4..6 after a backslash in the unquoted, single and double quoted
// part.
constexpr int kTransitions[7][5] = {
    {1, 2, 3, 4, 0}, {1, 2, 3, 4, 0}, {2, 1, 2, 5, 2}, {3, 3, 1, 6, 3},
    {1, 1, 1, 1, 1}, {2, 2, 2, 2, 2}, {3, 3, 3, 3, 3},
};

// Whether a byte of each class is kept, by the state before the transition.
constexpr bool kKeep[7][5] = {
    {true, false, false, false, false}, {true, false, false, false, false},
    {true, false, true, false, true},   {true, true, false, false, true},
    {true, true, true, true, true},     {true, true, true, true, true},
    {true, true, true, true, true},
};

CharClass classOf(char c) {
  switch (c) {
    case '\'':
      return kSingleQuote;
    case '"':
      return kDoubleQuote;
    case '\\':
      return kBackslash;
    case ' ':
      return kSpace;
    default:
      return kOther;
  }
}

}  // namespace

std::vector<std::string> tokenizeInput(std::string in) {
  std::vector<std::string> tokens(1);
  int state = 1;
  bool inSpace = false;
  for (char c : in) {
    const CharClass cls = classOf(c);
    // A token opens only when a non-space arrives, so a run of spaces separates once and trailing
    // spaces add no token. A leading space leaves the first token empty.
    if (inSpace && cls != kSpace) {
      tokens.emplace_back();
      inSpace = false;
    }
    if (kKeep[state][cls]) tokens.back().push_back(c);
    // A closing quote leads to state 1, not 0, so "a b"c stays one token, a bc.
    state = kTransitions[state][cls];
    if (state == 0) inSpace = true;
  }
  return tokens;
}

}  // namespace terragram
