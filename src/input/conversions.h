// Case folding of command words and parsing of numeric arguments.
#pragma once

#include <cctype>
#include <cstddef>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace terragram {

// Lowercases A..Z under the C locale; every other byte, those above 127
// included, comes back unchanged.
inline std::string toLower(std::string str) {
  for (char& c : str) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return str;
}

// The number at the start of `text` by formatted extraction (leading
// whitespace skipped), with `end` set just past it; empty when there is no
// number of T's form there or it is out of range. Every reader of numbers
// (the command words, the explorer's queries) goes through this one, so
// the same text gives the same value everywhere.
template <typename T>
std::optional<T> readNumber(const std::string& text, std::size_t& end) {
  std::istringstream stream(text);
  T value{};
  stream >> value;
  if (stream.fail()) return std::nullopt;
  end = stream.eof() ? text.size() : static_cast<std::size_t>(stream.tellg());
  return value;
}

// Reads a T from the start of `val` (leading whitespace skipped, trailing
// text ignored) and throws std::runtime_error naming the text when there is
// no number of T's form there or it is out of range. For unsigned T a
// negative number is rejected: formatted extraction would wrap "-1" to the
// largest value. Minus zero is still zero.
template <typename T>
T fromStr(std::string val) {
  const auto failure = [&val] {
    return std::runtime_error("\"" + val + "\" is not a " + typeid(T).name());
  };
  std::size_t end = 0;
  const std::optional<T> read = readNumber<T>(val, end);
  if (!read) throw failure();
  const T value = *read;
  if constexpr (std::is_unsigned_v<T>) {
    // The extraction negates in T, so only a true negative comes back
    // non-zero after a minus sign.
    std::size_t i = 0;
    while (i < val.size() && std::isspace(static_cast<unsigned char>(val[i]))) ++i;
    if (value != 0 && i < val.size() && val[i] == '-') throw failure();
  }
  return value;
}

}  // namespace terragram
