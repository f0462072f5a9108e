/*
 * Turns JSON text into a tree of Values and writes strings and floats back as JSON tokens. Parsing
 * is recursive descent in one pass: document() reads a value, and value() calls itself for nested
 * items and members. All steps share the offset at_, which only moves forward, so one character
 * decides each branch. Any malformed input ends in an exception carrying that offset, never a
 * partial tree.
 */
#include "formats/json.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace terragram::json {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Value document() {
    Value v = value(0);
    space();
    // Only whitespace may follow the top-level value, so "1 2" fails at byte 2.
    if (at_ != text_.size()) fail();
    return v;
  }

 private:
  [[noreturn]] void fail() const {
    throw std::runtime_error("malformed JSON at byte " + std::to_string(at_));
  }
  void space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' ||
                                  text_[at_] == '\r')) {
      ++at_;
    }
  }
  // Skips whitespace even when it returns false, so callers can test for one character and then
  // another.
  bool take(char c) {
    space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail();
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // Bytes from 0x80 up pass through unchanged and unchecked. The loop stops at the closing quote
  // or the end of the text, and the last expect() tells the two apart.
  std::string string() {
    expect('"');
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (static_cast<unsigned char>(c) < 0x20) fail();
      if (c == '\\') {
        if (at_ >= text_.size()) fail();
        c = text_[at_++];
        switch (c) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case 'r': c = '\r'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'u': {
            // Only what quote() writes: control characters.
            unsigned code = 0;
            if (at_ + 4 > text_.size()) fail();
            const auto r = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, code, 16);
            if (r.ptr != text_.data() + at_ + 4 || code >= 0x80) fail();
            at_ += 4;
            c = static_cast<char>(code);
            break;
          }
          case '"': case '\\': case '/': break;
          default: fail();
        }
      }
      out.push_back(c);
    }
    expect('"');
    return out;
  }

  Value value(int depth) {
    // Bounds the recursion, and so the stack, on deeply nested input: 33 nested arrays parse if
    // the innermost is empty.
    if (depth > 32) fail();
    space();
    Value v;
    if (at_ >= text_.size()) fail();
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      v.type = Value::Type::Object;
      if (take('}')) return v;
      do {
        space();
        std::string name = string();
        expect(':');
        // A repeated name keeps its last value.
        v.members[name] = value(depth + 1);
      } while (take(','));
      expect('}');
    } else if (c == '[') {
      ++at_;
      v.type = Value::Type::Array;
      if (take(']')) return v;
      do {
        // After a comma a value must follow: in "[1,]" the "]" reaches the number branch, gives an
        // empty text and fails.
        v.items.push_back(value(depth + 1));
      } while (take(','));
      expect(']');
    } else if (c == '"') {
      v.type = Value::Type::String;
      v.text = string();
    } else if (word("true") || word("false")) {
      v.type = Value::Type::Boolean;
      // word() has already moved at_ past the match, so the letters before it tell "true" (ue)
      // from "false" (se).
      v.boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
    } else if (word("null")) {
    } else {
      const std::size_t start = at_;
      while (at_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[at_]) !=
                                       std::string_view::npos) {
        ++at_;
      }
      v.type = Value::Type::Number;
      v.text = std::string(text_.substr(start, at_ - start));
      const auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), v.number);
      // The whole run must convert: "1-2" stops early and "1e999" is out of range, so both fail.
      if (v.text.empty() || r.ec != std::errc{} || r.ptr != v.text.data() + v.text.size()) fail();
    }
    return v;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Six characters and the terminating zero fit in the 8 bytes.
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string number(float value) {
  char buffer[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same float,
  // whatever the locale.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

// The pointer refers into this Value's members, so it must not outlive them.
const Value* Value::find(const std::string& name) const {
  const auto found = members.find(name);
  return found == members.end() ? nullptr : &found->second;
}

Value parse(std::string_view text) { return Parser(text).document(); }

}  // namespace terragram::json
