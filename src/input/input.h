// The command record, the indexed prefix trie that finds a command for a
// typed word, and the tokenizer that splits a command line into words.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace terragram {

// One command: what it does, how many argument tokens it needs after the
// command word, and a one-line description.
struct functdata {
  // Takes the whole token list, command word first.
  using inputProcessor = std::function<void(std::vector<std::string>)>;

  inputProcessor call;
  int argC = 0;
  std::string help;

  functdata() = default;
  functdata(inputProcessor c, int a, std::string h);

  void operator()(std::vector<std::string> in);
};

// Maps string keys to command records and finds the longest stored key that
// a word begins with, at one array access per character. Every node has 128
// slots indexed by the character code with its top bit cleared (code 0 is
// folded to 127); a slot holds the number of the child node reached through
// that character (0: none, since the root is never a child) and the record of
// the key that ends there. The trie owns its nodes, never the records.
class input_indexed_trie {
 public:
  using slot = std::pair<int, functdata*>;
  using node = std::array<slot, 128>;

  input_indexed_trie();

  // The record of the longest stored key that prefixes `key` (the whole key
  // included), or null. `*len` receives that key's length, or 0 when nothing
  // matches; an empty `key` returns null and leaves `*len` untouched.
  functdata* longestPrefix(std::string key, int* len);

  // Stores one key; storing it again replaces the pointer (the old record is
  // left alone). An empty key is ignored.
  void insert(std::string key, functdata* data);

  // Stores a list of keys in descending key order, so that node numbers
  // depend only on the set of keys.
  void insert(std::vector<std::pair<std::string, functdata*>> data);

  // Destroys the key's record and clears its slot; nodes stay.
  void fast_remove(std::string key);

  // Kept for interface completeness; has no effect.
  void reduce();

  // Every stored key that begins with `key` (folded), in ascending byte
  // order; empty for an empty `key`.
  std::vector<std::string> allWithPrefix(std::string key);

  // A copy of all nodes, root first.
  std::vector<node> getIndex();

  // Every stored key below node `p`, each preceded by `prefix`.
  std::vector<std::string> i_getNodes(unsigned p, std::string prefix);

  // A node whose slots are all (0, null).
  static node mapNull();

 private:
  std::vector<node> index;
};

using input_trie = input_indexed_trie;

// Splits a command line into tokens: words separated by spaces, where single
// quotes, double quotes and backslash escapes let a token hold spaces and
// quote characters. Never returns an empty list.
std::vector<std::string> tokenizeInput(std::string in);

}  // namespace terragram
