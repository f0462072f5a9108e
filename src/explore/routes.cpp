/*
 * Turns request text into typed values and back: routeFor() maps a path to a Route,
 * parseMapRequest() a query to a window, and tileJson() describes a layer with the same URL shapes
 * that routeFor() accepts. Parsing is strict and yields either a complete value or an HttpError
 * with a status and message. A tile's key then feeds packed() for the cache and tileWindow() for
 * rendering. publicBaseUrl() and publicUrlBase() build the absolute prefix for tileJson(), from
 * request headers and from a configured URL respectively, and both check the host with
 * validHost().
 */
#include "explore/routes.h"

#include "formats/tile_json.h"
#include "input/conversions.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

namespace terragram::explore {
namespace {

// packed() gives the palette four bits, so more than 16 would spill into the spiral's bit. The
// message in readPalette() also spells out the range.
constexpr int kPalettes = 16;

// Canonical decimal integers only ("0", "17", "-3"; not "+3", "03", "-0",
// " 3"), so one tile has one URL and a cache holds it once.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  // Twelve digits always fit in 64 bits, so the from_chars() result needs no overflow check.
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  if (negative && digits == "0") return std::nullopt;
  std::int64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return negative ? -value : value;
}

// The path must not be empty and must start with '/', which is dropped unchecked. "/" gives one
// empty part, "/a/" gives "a" and an empty one.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// kind keeps its default, so Route's default kind has to be Error.
Route errorRoute(unsigned status, std::string message) {
  Route r;
  r.error = HttpError{status, std::move(message)};
  return r;
}

// On failure palette is left untouched and error is filled in; readSpiral() works the same way.
bool readPalette(std::string_view text, int& palette, HttpError& error) {
  const auto value = parseInteger(text);
  if (!value || *value < 0 || *value >= kPalettes) {
    error = {400, "palette must be a whole number from 0 to 15"};
    return false;
  }
  palette = static_cast<int>(*value);
  return true;
}

bool readSpiral(std::string_view text, SpiralKind& spiral, HttpError& error) {
  if (const auto kind = spiralFromName(text)) {
    spiral = *kind;
    return true;
  }
  error = {400, "spiral must be log or lin"};
  return false;
}

// z/x/y.png or z/x/y@2x.png
Route tileRoute(int palette, SpiralKind spiral, std::string_view z, std::string_view x,
                std::string_view file) {
  Route r;
  r.tile.palette = palette;
  r.tile.spiral = spiral;
  std::string_view y;
  // Tested before ".png", which is also true of every "@2x.png" name.
  if (file.ends_with("@2x.png")) {
    r.tile.hiDpi = true;
    y = file.substr(0, file.size() - 7);
  } else if (file.ends_with(".png")) {
    y = file.substr(0, file.size() - 4);
    // "5@3x": a density suffix this server does not make.
    if (const auto at = y.find('@'); at != std::string_view::npos) {
      return errorRoute(404, "no tile '" + std::string(file.substr(at)) +
                                 "': tiles are {y}.png (256 x 256) or {y}@2x.png (512 x 512)");
    }
  } else {
    return errorRoute(404, "no tile '" + std::string(file) + "': tiles are {y}.png or {y}@2x.png");
  }
  const auto zoom = parseInteger(z);
  // A name of the wrong shape gets 404, a number out of range 400. The range is checked on the
  // 64-bit value, before it is narrowed.
  if (!zoom || *zoom < 0 || *zoom > kMaxZoom) {
    return errorRoute(400, "zoom must be a whole number from 0 to 24");
  }
  const auto column = parseInteger(x);
  const auto row = parseInteger(y);
  // Both ends are exclusive: the magnitude stays below 2^24, which packed() relies on to fit x and
  // y into 25 bits each.
  if (!column || !row || *column <= -kIndexLimit || *column >= kIndexLimit ||
      *row <= -kIndexLimit || *row >= kIndexLimit) {
    return errorRoute(400, "tile x and y must be whole numbers with magnitude below 16777216");
  }
  r.tile.z = static_cast<int>(*zoom);
  r.tile.x = static_cast<std::int32_t>(*column);
  r.tile.y = static_cast<std::int32_t>(*row);
  r.kind = Route::Kind::Tile;
  return r;
}

// dem/{spiral}.json or dem/{spiral}/{z}/{x}/{y}.png
Route demRoute(const std::vector<std::string_view>& parts) {
  HttpError error;
  SpiralKind spiral{};
  if (parts.size() == 2 && parts[1].ends_with(".json")) {
    Route r;
    // Elevation has no palette, so it is fixed at 0 and each height tile has a single key.
    r.tile.palette = 0;
    r.tile.dem = true;
    if (!readSpiral(parts[1].substr(0, parts[1].size() - 5), r.tile.spiral, error)) {
      return errorRoute(error.status, error.message);
    }
    r.kind = Route::Kind::TileJson;
    return r;
  }
  if (parts.size() != 5) return errorRoute(404, "not found");
  if (!readSpiral(parts[1], spiral, error)) return errorRoute(error.status, error.message);
  Route r = tileRoute(0, spiral, parts[2], parts[3], parts[4]);
  // Set after the call because tileRoute() knows nothing of elevation. It is set on an error route
  // too, where handle() reads only the error.
  r.tile.dem = true;
  return r;
}

// Percent escapes are refused rather than decoded, so a path has one spelling and "%2e%2e" cannot
// stand for "..". Empty segments pass this test.
bool plainPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '\\') return false;
  }
  if (path == "/") return true;
  for (std::string_view segment : splitPath(path)) {
    if (segment == "." || segment == "..") return false;
  }
  return true;
}

}  // namespace

// One number for each tile, used as its cache key. From the top: dem at bit 61, hiDpi at 60,
// spiral at 59, palette at 55 to 58, z at 50 to 54, x at 25 to 49 and y at 0 to 24. The fields
// must not overlap, or two tiles would share a cache entry; the ranges checked in tileRoute()
// ensure that, zoom 24 being below 32.
std::uint64_t TileKey::packed() const {
  // The mask cuts the sign extension of negative indices: -1 becomes 33554431, which no positive
  // index reaches, as they end at 16777215.
  const std::uint64_t mask25 = (std::uint64_t{1} << 25) - 1;
  return (std::uint64_t{dem} << 61) | (std::uint64_t{hiDpi} << 60) | (std::uint64_t{spiral == SpiralKind::Linear} << 59) |
         (static_cast<std::uint64_t>(palette) << 55) | (static_cast<std::uint64_t>(z) << 50) |
         ((static_cast<std::uint64_t>(static_cast<std::int64_t>(x)) & mask25) << 25) |
         (static_cast<std::uint64_t>(static_cast<std::int64_t>(y)) & mask25);
}

// A hiDpi tile covers the same window with twice the samples a side, 512 instead of 256.
Window tileWindow(const TileKey& key) {
  const TileWindow w = terragram::tileWindow(key.z, key.x, key.y);
  return Window{w.xmin, w.ymin, w.width, key.hiDpi ? 2 * kTileSamples : kTileSamples};
}

// Fixed names are matched first, then the "dem" and "tiles" prefixes; any other plain path is an
// Asset, and whether it exists is left to serveAsset(). "/tiles/3/lin/5/-2/7.png" splits into six
// parts and becomes palette 3, linear spiral, z 5, x -2, y 7.
Route routeFor(std::string_view rawPath) {
  if (!plainPath(rawPath)) return errorRoute(404, "not found");
  Route r;
  if (rawPath == "/health") {
    r.kind = Route::Kind::Health;
    return r;
  }
  if (rawPath == "/config.json") {
    r.kind = Route::Kind::Config;
    return r;
  }
  if (rawPath == "/map.png" || rawPath == "/heights.png" || rawPath == "/heights.tif") {
    r.kind = Route::Kind::Map;
    if (rawPath != "/map.png") {
      r.heights = rawPath == "/heights.png" ? HeightFormat::Png16 : HeightFormat::Tiff;
    }
    return r;
  }
  // plainPath() has already ensured the leading '/' that splitPath() needs.
  const std::vector<std::string_view> parts = splitPath(rawPath);
  if (parts.front() == "dem") return demRoute(parts);
  if (parts.front() != "tiles") {
    r.kind = Route::Kind::Asset;
    r.asset = rawPath == "/" ? "/index.html" : std::string(rawPath);
    return r;
  }
  HttpError error;
  // Three parts ending in ".json" ask for the layer's description; a tile has six parts.
  if (parts.size() == 3 && parts[2].ends_with(".json")) {
    r.tile = TileKey{};
    if (!readPalette(parts[1], r.tile.palette, error) ||
        !readSpiral(parts[2].substr(0, parts[2].size() - 5), r.tile.spiral, error)) {
      return errorRoute(error.status, error.message);
    }
    r.kind = Route::Kind::TileJson;
    return r;
  }
  if (parts.size() != 6) return errorRoute(404, "not found");
  int palette = 0;
  SpiralKind spiral{};
  if (!readPalette(parts[1], palette, error) || !readSpiral(parts[2], spiral, error)) {
    return errorRoute(error.status, error.message);
  }
  return tileRoute(palette, spiral, parts[3], parts[4], parts[5]);
}

// The character filter keeps out spaces, hexadecimal floats and the words "nan" and "inf", which a
// number reader might accept.
std::optional<float> parseFloat(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  for (char c : text) {
    const bool allowed = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' ||
                         c == 'E';
    if (!allowed) return std::nullopt;
  }
  const std::string whole(text);
  std::size_t end = 0;
  const std::optional<float> value = readNumber<float>(whole, end);
  // The number must use up the whole text, so "1-2" is refused although it passes the filter.
  if (!value || end != whole.size() || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// palette and spiral may be absent and then keep the defaults of MapRequest; xmin, ymin, width and
// size are required. The first bad parameter ends the parse, and its message is the one reported.
std::optional<MapRequest> parseMapRequest(const QueryLookup& argument, std::uint32_t maxSize,
                                          HttpError& error) {
  MapRequest request;
  if (const char* p = argument("palette"); p && !readPalette(p, request.palette, error)) {
    return std::nullopt;
  }
  if (const char* s = argument("spiral"); s && !readSpiral(s, request.spiral, error)) {
    return std::nullopt;
  }
  // The two arrays run in parallel: the value of names[i] goes into targets[i].
  float* const targets[] = {&request.window.xmin, &request.window.ymin, &request.window.width};
  const char* const names[] = {"xmin", "ymin", "width"};
  for (int i = 0; i < 3; ++i) {
    const char* text = argument(names[i]);
    const std::optional<float> value = text ? parseFloat(text) : std::nullopt;
    if (!value) {
      error = {400, std::string(names[i]) + " must be a finite number"};
      return std::nullopt;
    }
    *targets[i] = *value;
  }
  // A negative width is the map command's half-turned map; zero is no map.
  const float width = request.window.width;
  // Two finite floats can have an infinite sum: xmin = 3e38 with width = 3e38 passes the largest
  // float, about 3.4e38.
  if (width == 0 || !std::isfinite(request.window.xmin + width) ||
      !std::isfinite(request.window.ymin + width)) {
    error = {400, "width must not be zero and must keep the window finite"};
    return std::nullopt;
  }
  const char* size = argument("size");
  const auto samples = size ? parseInteger(size) : std::nullopt;
  // A missing size, a malformed one and one out of range share one message. The comparison is made
  // in 64 bits, before the cast to 32.
  if (!samples || *samples < 1 || *samples > maxSize) {
    error = {400, "size must be a whole number from 1 to " + std::to_string(maxSize)};
    return std::nullopt;
  }
  request.window.samples = static_cast<std::uint32_t>(*samples);
  return request;
}

// Accepts a name or IPv4 address, or an IPv6 address in brackets, each with an optional port. It
// checks characters and lengths, not whether the host exists, and returns the text unchanged.
// Characters such as '/', '@' and ',' are refused, so the result can be placed between a scheme
// and a path.
std::optional<std::string> validHost(std::string_view host) {
  if (host.empty() || host.size() > 262) return std::nullopt;
  std::string_view name = host;
  std::string_view port;
  if (name.front() == '[') {
    const auto close = name.find(']');
    // At least two characters are needed between the brackets: "[::]" has its ']' at index 3 and
    // just passes.
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    for (char c : name.substr(1, close - 1)) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                      c == ':' || c == '.';
      if (!ok) return std::nullopt;
    }
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty()) {
      // Only a port may follow the closing bracket.
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    // The first colon ends the name, so an IPv6 address without brackets fails: "::1" leaves an
    // empty name, and others leave a port with a colon in it.
    const auto colon = name.find(':');
    if (colon != std::string_view::npos) {
      port = name.substr(colon + 1);
      name = name.substr(0, colon);
      if (port.empty()) return std::nullopt;
    }
    if (name.empty() || name.size() > 253) return std::nullopt;
    std::size_t label = 0;
    for (char c : name) {
      if (c == '.') {
        // An empty label is refused at a dot only, so a leading or doubled dot fails while a
        // single trailing one passes.
        if (label == 0) return std::nullopt;
        label = 0;
        continue;
      }
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-';
      if (!ok || ++label > 63) return std::nullopt;
    }
  }
  if (!port.empty()) {
    // Five digits give at most 99999, so value cannot overflow before the range check.
    if (port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
  }
  return std::string(host);
}

namespace {

// The last entry of a comma-separated header, trimmed: the one the proxy
// next to this server wrote.
std::string_view lastEntry(std::string_view list) {
  const auto comma = list.rfind(',');
  if (comma != std::string_view::npos) list.remove_prefix(comma + 1);
  while (!list.empty() && (list.front() == ' ' || list.front() == '\t')) list.remove_prefix(1);
  while (!list.empty() && (list.back() == ' ' || list.back() == '\t')) list.remove_suffix(1);
  return list;
}

}  // namespace

// The scheme is http unless X-Forwarded-Proto says otherwise; the host comes from
// X-Forwarded-Host, then Host, then ownHost. A header that is present but invalid is an error, not
// a reason to try the next source. The caller must pass forwarded headers only from a proxy it
// trusts, since nothing here checks their sender.
std::optional<std::string> publicBaseUrl(const RequestHeaders& headers, const std::string& ownHost,
                                         HttpError& error) {
  std::string scheme = "http";
  if (headers.forwardedProto != nullptr) {
    // An empty last entry, as in "https,", is refused as well.
    std::string proto(lastEntry(headers.forwardedProto));
    for (char& c : proto) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (proto != "http" && proto != "https") {
      error = {400, "X-Forwarded-Proto must be http or https"};
      return std::nullopt;
    }
    scheme = proto;
  }
  std::string host = ownHost;
  const char* given = headers.forwardedHost != nullptr ? headers.forwardedHost : headers.host;
  if (given != nullptr) {
    const std::optional<std::string> valid =
        validHost(headers.forwardedHost != nullptr ? lastEntry(given) : std::string_view(given));
    if (!valid) {
      error = {400, headers.forwardedHost != nullptr ? "the X-Forwarded-Host header is not a valid host"
                                                     : "the Host header is not a valid host"};
      return std::nullopt;
    }
    host = *valid;
  }
  return scheme + "://" + host;
}

// Normalises a configured URL: the scheme is lowered and trailing slashes are removed, so "/base/"
// ends as "/base" and tileJson() can append a path that starts with '/'.
std::optional<std::string> publicUrlBase(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  const auto slash = rest.find('/');
  // Everything up to the first '/' has to be a valid host, so user information, or a query
  // directly after the host, is refused.
  const std::optional<std::string> host = validHost(rest.substr(0, slash));
  if (!host) return std::nullopt;
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!path.empty()) {
    // '?', '#' and '%' are not in the accepted set, so the prefix cannot carry a query, a fragment
    // or an escape.
    for (unsigned char c : path) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
      if (!ok) return std::nullopt;
    }
    for (std::string_view segment : splitPath(path)) {
      // An empty segment here means a doubled slash inside the path, since the trailing ones are
      // already gone.
      if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    }
  }
  return scheme + "://" + *host + std::string(path);
}

// baseUrl must not end in '/', because the path appended to it starts with one.
std::string tileJson(const TileKey& layer, const std::string& baseUrl) {
  const std::string spiral = spiralName(layer.spiral);
  // The column x moves the window along ymin and the row y along xmin. At z = 14 the width is 2^2
  // = 4, so tile x = 3, y = 5 starts at xmin 20, ymin 12.
  const std::string windows =
      "tile (z, x, y) is the window xmin = y*w, ymin = x*w, width w = 2^(16-z).";
  TileJson t;
  t.tilejson = "3.0.0";
  t.version = "1.0.0";
  t.scheme = "xyz";
  t.minzoom = 0;
  t.maxzoom = kMaxZoom;
  t.tileSize = kTileSamples;
  std::string path;
  if (layer.dem) {
    t.name = std::string("terragram elevation, ") +
             (layer.spiral == SpiralKind::Linear ? "linear spiral" : "logarithmic spiral");
    t.description =
        "Heights of procedural terrain on an unbounded plane in the Terrarium encoding "
        "(height = R*256 + G + B/256 - 32768, rounded to 1/16 of a sample's spacing, from 1/256 to "
        "1/16 unit), the values the terragram map "
        "command quantises; the origin under the logarithmic spiral has no height and reads 0; " +
        windows;
    t.encoding = "terrarium";
    // The spiral's name becomes a path segment, so it must be one that spiralFromName() reads
    // back.
    path = "/dem/" + spiral;
  } else {
    t.name = "terragram " + layerName(layer.palette, layer.spiral);
    t.description =
        "Procedural terrain on an unbounded plane, rendered by terragram-explore exactly as the "
        "terragram map command renders it; " + windows;
    path = "/tiles/" + std::to_string(layer.palette) + "/" + spiral;
  }
  // The braces are template fields that the map client fills in; the finished path has to match
  // what routeFor() splits.
  t.tiles = {baseUrl + path + "/{z}/{x}/{y}.png"};
  return tileJsonText(t);
}

// palette must not be negative, as it indexes names without a check. Palette 1 with the linear
// spiral gives "Natural (palette 1), linear spiral"; 7 has no name of its own and gives "Palette
// 7, linear spiral".
std::string layerName(int palette, SpiralKind spiral) {
  static const char* const names[] = {"Greyscale", "Natural", "Arctic", "Alien", "Weird"};
  std::string name = palette < 5 ? std::string(names[palette]) + " (palette " : "Palette ";
  name += std::to_string(palette);
  if (palette < 5) name += ')';
  name += spiral == SpiralKind::Linear ? ", linear spiral" : ", logarithmic spiral";
  return name;
}

}  // namespace terragram::explore
