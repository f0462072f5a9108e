// Just enough JSON for the documents the programs write and read (archive
// metadata, TileJSON, the viewer's settings): strings and numbers that
// read back exactly, and a reader that turns a document into a tree.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace terragram::json {

// A quoted JSON string.
std::string quote(std::string_view text);
// The shortest decimal text that reads back as the same float.
std::string number(float value);

struct Value {
  enum class Type { Null, Boolean, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string text;  // String; Number: the number as written
  std::vector<Value> items;
  std::map<std::string, Value> members;

  // The member `name` of an object, or null when there is none.
  const Value* find(const std::string& name) const;
};

// Throws std::runtime_error on malformed text.
Value parse(std::string_view text);

}  // namespace terragram::json
