// Tests of the command record and the indexed prefix trie.
#include "input.h"

#include <gtest/gtest.h>

namespace terragram {
namespace {

TEST(InputTrie, NewTrieHasOneEmptyNode) {
  input_trie trie;
  auto index = trie.getIndex();
  ASSERT_EQ(index.size(), 1u);
  for (const auto& s : index[0]) {
    EXPECT_EQ(s.first, 0);
    EXPECT_EQ(s.second, nullptr);
  }
}

}  // namespace
}  // namespace terragram
