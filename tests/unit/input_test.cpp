// Tests of the command record, the indexed prefix trie and the tokenizer.
#include "input/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace terragram {
namespace {

using Strings = std::vector<std::string>;

// Each slot pairs the number of a child node with a record pointer. Child 0 means none, which is
// unambiguous because node 0 is the root and nobody's child.
bool isEmptyNode(const input_trie::node& n) {
  for (const auto& s : n) {
    if (s.first != 0 || s.second != nullptr) return false;
  }
  return true;
}

TEST(InputTrie, NewTrieHasOneEmptyNodeAndFindsNothing) {
  input_trie trie;
  auto index = trie.getIndex();
  ASSERT_EQ(index.size(), 1u);
  EXPECT_TRUE(isEmptyNode(index[0]));
  EXPECT_TRUE(isEmptyNode(input_trie::mapNull()));
  // Starts at a wrong value to show that a failed search writes 0.
  int len = 5;
  EXPECT_EQ(trie.longestPrefix("help", &len), nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(trie.allWithPrefix("h").empty());
}

// The seven one-letter command keys, stored as one list.
class CommandKeys : public ::testing::Test {
 protected:
  // Stores pointers into the records array. fast_remove deletes the record it finds, so tests on
  // this fixture must not call it.
  void SetUp() override {
    std::vector<std::pair<std::string, functdata*>> list;
    for (std::size_t i = 0; i < keys.size(); ++i) list.emplace_back(keys[i], &records[i]);
    trie.insert(list);
  }
  Strings keys = {"h", "q", "e", "x", "p", "m", "t"};
  functdata records[7];
  input_trie trie;
};

// A record sits in the slot of its key's last byte, inside the node reached by the bytes before
// it. One-letter keys therefore need no node besides the root.
TEST_F(CommandKeys, AllLiveInTheRoot) {
  auto index = trie.getIndex();
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0]['h'].second, &records[0]);
  EXPECT_EQ(index[0]['t'].second, &records[6]);
  EXPECT_EQ(trie.allWithPrefix("h"), Strings{"h"});
}

TEST_F(CommandKeys, LookupByLongestPrefix) {
  struct Case {
    std::string word;
    functdata* expected;
    int len;
  };
  // Extra letters after a key are ignored, but case counts: "help" finds h with length 1, "Help"
  // finds nothing.
  const Case cases[] = {
      {"help", &records[0], 1},  {"h", &records[0], 1},  {"Help", nullptr, 0},
      {"zz", nullptr, 0},        {"xylophone", &records[3], 1},
      {"\xe8", &records[0], 1},  // 'h' + 128 folds onto 'h'
      {"\xe8xyz", &records[0], 1},
  };
  for (const Case& c : cases) {
    int len = 99;
    EXPECT_EQ(trie.longestPrefix(c.word, &len), c.expected) << c.word;
    EXPECT_EQ(len, c.len) << c.word;
  }
  int len = 42;
  EXPECT_EQ(trie.longestPrefix("", &len), nullptr);
  EXPECT_EQ(len, 42);  // the empty word leaves the length alone
}

// The keys m, make and map.
class NestedKeys : public ::testing::Test {
 protected:
  // Stored out of order on purpose of the lookups: m[0] belongs to "m", m[1] to "make" and m[2] to
  // "map".
  void SetUp() override { trie.insert({{"map", m[2]}, {"m", m[0]}, {"make", m[1]}}); }
  // Allocated one by one because fast_remove deletes them.
  functdata* m[3] = {new functdata, new functdata, new functdata};
  input_trie trie;
  // Removing the keys frees the records still stored, so a test that removes a key and stores it
  // again must supply a new record.
  void TearDown() override {
    // Records not destroyed by fast_remove belong to the test.
    for (const std::string key : {"m", "make", "map"}) trie.fast_remove(key);
  }
};

TEST_F(NestedKeys, LongestStoredPrefixWins) {
  struct Case {
    std::string word;
    int record;  // -1: none
    int len;
  };
  // "maker" matches "make" with length 4, while "mak" falls back to "m" because neither "mak" nor
  // "ma" is a key.
  const Case cases[] = {{"mapping", 2, 3}, {"maker", 1, 4}, {"map", 2, 3}, {"mak", 0, 1},
                        {"ma", 0, 1},      {"m", 0, 1},     {"x", -1, 0},  {"MAP", -1, 0}};
  for (const Case& c : cases) {
    int len = 7;
    EXPECT_EQ(trie.longestPrefix(c.word, &len), c.record < 0 ? nullptr : m[c.record]) << c.word;
    EXPECT_EQ(len, c.len) << c.word;
  }
  // The root and one node each after "m", "ma" and "mak"; "make" and "map" end in slots of the
  // last two.
  EXPECT_EQ(trie.getIndex().size(), 4u);
}

TEST_F(NestedKeys, AllWithPrefix) {
  // Keys come in byte order, a shorter key before those that extend it, and a prefix that is
  // itself a key is included.
  EXPECT_EQ(trie.allWithPrefix("m"), (Strings{"m", "make", "map"}));
  EXPECT_EQ(trie.allWithPrefix("ma"), (Strings{"make", "map"}));
  EXPECT_EQ(trie.allWithPrefix("map"), (Strings{"map"}));
  EXPECT_EQ(trie.allWithPrefix("\xed"), (Strings{"m", "make", "map"}));  // folds to "m"
  EXPECT_TRUE(trie.allWithPrefix("mz").empty());
  EXPECT_TRUE(trie.allWithPrefix("q").empty());
  EXPECT_TRUE(trie.allWithPrefix("").empty());
  // Walks everything below the given node and puts the given text before each key. Starting at
  // node 0 lists the whole trie, which the empty prefix above does not.
  EXPECT_EQ(trie.i_getNodes(0, ">"), (Strings{">m", ">make", ">map"}));
}

TEST_F(NestedKeys, FastRemoveDestroysTheRecordAndKeepsNodes) {
  // A path without a record, an unknown key and the empty key are all ignored.
  trie.fast_remove("ma");
  trie.fast_remove("zz");
  trie.fast_remove("");
  EXPECT_EQ(trie.allWithPrefix("m"), (Strings{"m", "make", "map"}));

  trie.fast_remove("map");  // deletes m[2]
  int len = 0;
  // With "map" gone the search falls back to the shorter key "m".
  EXPECT_EQ(trie.longestPrefix("map", &len), m[0]);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(trie.allWithPrefix("ma"), Strings{"make"});
  EXPECT_EQ(trie.getIndex().size(), 4u);

  // The old pointer is dangling after the removal. The new record also gives TearDown something
  // valid to delete.
  m[2] = new functdata;  // storing again reuses the path
  trie.insert("map", m[2]);
  EXPECT_EQ(trie.getIndex().size(), 4u);
  EXPECT_EQ(trie.longestPrefix("map", &len), m[2]);
}

TEST(InputTrie, NodeNumbersDependOnlyOnTheSetOfKeys) {
  functdata a, b;
  // The same two keys in both orders, each passed to insert as one list.
  for (const auto& list : {std::vector<std::pair<std::string, functdata*>>{{"abx", &a}, {"acy", &b}},
                           std::vector<std::pair<std::string, functdata*>>{{"acy", &b}, {"abx", &a}}}) {
    input_trie trie;
    trie.insert(list);
    auto index = trie.getIndex();
    ASSERT_EQ(index.size(), 4u);
    // Node 1 follows "a". Its children are numbered from the higher byte down, so "ac" gets 2 and
    // "ab" gets 3 whichever key came first.
    EXPECT_EQ(index[0]['a'].first, 1);
    EXPECT_EQ(index[1]['c'].first, 2);
    EXPECT_EQ(index[1]['b'].first, 3);
    EXPECT_EQ(index[2]['y'].second, &b);
    EXPECT_EQ(index[3]['x'].second, &a);
  }
}

TEST(InputTrie, StoresOnlyTheNodesAKeyNeeds) {
  functdata a, b;
  input_trie trie;
  trie.insert("abc", &a);
  // Three bytes need three nodes: the root, one after "a" and one after "ab".
  EXPECT_EQ(trie.getIndex().size(), 3u);
  // Adds no node: the slot for 'b' holds this record beside the link to the node that leads to
  // "abc".
  trie.insert("ab", &b);
  EXPECT_EQ(trie.getIndex().size(), 3u);
  // The empty key has no last byte to hold a record, so nothing is stored.
  trie.insert("", &b);
  EXPECT_EQ(trie.getIndex().size(), 3u);
  EXPECT_EQ(trie.allWithPrefix("a"), (Strings{"ab", "abc"}));
}

TEST(InputTrie, StoringAKeyAgainReplacesThePointer) {
  // Both records live on the stack, so insert must not delete the one it replaces.
  functdata first, second;
  input_trie trie;
  trie.insert("k", &first);
  trie.insert("k", &second);
  int len = 0;
  EXPECT_EQ(trie.longestPrefix("k", &len), &second);
}

TEST(InputTrie, FoldsTopBitAndNul) {
  functdata r;
  input_trie trie;
  trie.insert(std::string(1, '\0'), &r);  // byte 0 uses slot 127
  auto index = trie.getIndex();
  EXPECT_EQ(index[0][0].second, nullptr);
  EXPECT_EQ(index[0][127].second, &r);
  // 0x80 loses its top bit first and becomes 0, which then moves to 127, so all three bytes reach
  // the same slot.
  for (char c : {'\x7f', '\x80', '\0'}) {
    int len = 0;
    EXPECT_EQ(trie.longestPrefix(std::string(1, c), &len), &r);
    EXPECT_EQ(len, 1);
  }
  // Keys are reported in folded form: the key stored as byte 0 comes back as 0x7f.
  EXPECT_EQ(trie.allWithPrefix(std::string(1, '\x80')), Strings{"\x7f"});
}

TEST(InputTrie, CopiesShareRecords) {
  functdata r;
  input_trie trie;
  trie.insert("ab", &r);
  // The copy has its own nodes but points to the same records.
  input_trie copy = trie;
  trie.insert("ac", &r);
  EXPECT_EQ(copy.getIndex().size(), 2u);
  // This is the check that shows the copies are independent: "ac" fills a slot in an existing
  // node, so the node count would be 2 either way.
  EXPECT_EQ(copy.allWithPrefix("a"), Strings{"ab"});
  int len = 0;
  EXPECT_EQ(copy.longestPrefix("abc", &len), &r);
}

TEST(Functdata, CallsItsCallableWithTheList) {
  // Captured by reference, so it has to outlive the calls to record.
  Strings seen;
  functdata record([&](Strings in) { seen = in; }, 2, "help text");
  record({"a", "b"});
  EXPECT_EQ(seen, (Strings{"a", "b"}));
  EXPECT_EQ(record.argC, 2);
  EXPECT_EQ(record.help, "help text");
}

TEST(TokenizeInput, TableOfLines) {
  struct Case {
    std::string line;
    Strings tokens;
  };
  // Only spaces separate tokens; a tab is ordinary text. Leading spaces yield one empty first
  // token, trailing spaces yield none. Quotes join the text around them, keep the other kind of
  // quote as it is, and can form an empty token. A backslash takes the next character literally,
  // inside quotes too, and disappears at the end of the line. An unclosed quote runs to the end.
  // The last case passes its length, 5, so that the zero byte does not cut the string short.
  const Case cases[] = {
      {"", {""}},
      {"   ", {""}},
      {"a b  c", {"a", "b", "c"}},
      {"a ", {"a"}},
      {" a", {"", "a"}},
      {"  a  b  ", {"", "a", "b"}},
      {"m 10 20", {"m", "10", "20"}},
      {"e 'hello world'", {"e", "hello world"}},
      {"\"a b\"", {"a b"}},
      {"ab'c d'e", {"abc de"}},
      {"x\"\"y", {"xy"}},
      {"a '' b", {"a", "", "b"}},
      {"a \"\"", {"a", ""}},
      {"' '", {" "}},
      {"'it''s'", {"its"}},
      {"\"it's\"", {"it's"}},
      {"'say \"hi\"'", {"say \"hi\""}},
      {"a\\ b", {"a b"}},
      {"a \\ b", {"a", " b"}},
      {"\\'x", {"'x"}},
      {"'a\\'b'", {"a'b"}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"\\\\", {"\\"}},
      {"a\\", {"a"}},
      {"\\", {""}},
      {"'abc", {"abc"}},
      {"'", {""}},
      {"a\tb", {"a\tb"}},
      {"'\\\\'", {"\\"}},
      {"\"\\ \"", {" "}},
      {std::string("a\0b \xff", 5), {std::string("a\0b", 3), "\xff"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenizeInput(c.line), c.tokens) << "line: " << c.line;
}

}  // namespace
}  // namespace terragram
