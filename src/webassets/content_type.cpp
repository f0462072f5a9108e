/*
 * Maps a file name's ending to a Content-Type through a small table, with a generic binary type
 * for the rest.
 */
#include "webassets/assets.h"

namespace terragram::webassets {

std::string_view contentTypeFor(std::string_view path) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".ts", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
  };
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const Type& t : kTypes) {
    // The strict size comparison needs something before the extension: "a/.js" is cut to ".js" and
    // gets the default. Matching is case-sensitive, so "A.PNG" does too.
    if (name.size() > t.extension.size() && name.ends_with(t.extension)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace terragram::webassets
