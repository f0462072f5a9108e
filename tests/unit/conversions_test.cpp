// Tests of case folding and number parsing.
#include "input/conversions.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace terragram {
namespace {

TEST(ToLower, OnlyCapitalLettersChange) {
  EXPECT_EQ(toLower("MaP 2"), "map 2");
  EXPECT_EQ(toLower("\xc4" "B"), "\xc4" "b");  // Latin-1 capital A with diaeresis stays
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string lowered = toLower(all);
  for (int c = 0; c < 256; ++c) {
    const int expected = c >= 'A' && c <= 'Z' ? c + 32 : c;
    EXPECT_EQ(static_cast<unsigned char>(lowered[c]), expected) << c;
  }
}

// The exception message of a failed conversion, or "" when it succeeds.
template <typename T>
std::string failureOf(const std::string& text) {
  try {
    fromStr<T>(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(FromStr, UnsignedShort) {
  struct Case {
    std::string text;
    unsigned short value;
  };
  const Case good[] = {{"512", 512}, {" 7", 7},   {"12abc", 12}, {"65535", 65535},
                       {"0", 0},     {"+5", 5},   {"\t\n9", 9},  {"007", 7},
                       {"-0", 0},    {" -00x", 0}};
  for (const Case& c : good) EXPECT_EQ(fromStr<unsigned short>(c.text), c.value) << c.text;

  // A negative number would wrap around: -1 to 65535, -65535 to 1.
  const std::string bad[] = {"65536", "abc",    "",    "   ", "-1",  "-65535",
                             " -1",   "-65536", "- 1", "+-1", "-",   "-1x"};
  for (const std::string& text : bad) {
    EXPECT_EQ(failureOf<unsigned short>(text), "\"" + text + "\" is not a t") << text;
  }
}

TEST(FromStr, Float) {
  struct Case {
    std::string text;
    float value;
  };
  const Case good[] = {{"0.25", 0.25f}, {"1e3", 1000.0f}, {"-3.5x", -3.5f},
                       {"-2000", -2000.0f}, {"0.1", 0.1f}, {" 4000 ", 4000.0f}};
  for (const Case& c : good) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(fromStr<float>(c.text)),
              std::bit_cast<std::uint32_t>(c.value))
        << c.text;
  }
  for (const std::string text : {"1e50", "abc", "", "-", "x1"}) {
    EXPECT_EQ(failureOf<float>(text), "\"" + text + "\" is not a f") << text;
  }
}

// Where the number ends decides what callers that want the whole text (the
// explorer's queries) accept; a number that runs to the end must say so.
TEST(ReadNumber, EndsJustPastTheNumber) {
  struct Case {
    const char* text;
    bool read;
    std::size_t end;
  };
  const Case cases[] = {
      {"25", true, 2},   {"-1.5e3x", true, 6}, {"  7", true, 3},  {"1e", false, 0},
      {"12 3", true, 2}, {"-", false, 0},      {"", false, 0},    {"1e39", false, 0},
      {".5", true, 2},   {"3.", true, 2},
  };
  for (const Case& c : cases) {
    std::size_t end = 0;
    const std::optional<float> value = readNumber<float>(c.text, end);
    EXPECT_EQ(value.has_value(), c.read) << c.text;
    if (value && c.read) {
      EXPECT_EQ(end, c.end) << c.text;
    }
  }
}

}  // namespace
}  // namespace terragram
