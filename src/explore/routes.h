// What a request path asks for: a tile, a layer's TileJSON, a whole map, an
// embedded file, or an error with its status. Pure functions of the text,
// so every rule about paths and numbers is testable without a socket.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/heightmap.h"
#include "map/terrain.h"
#include "formats/tile_grid.h"

namespace terragram::explore {

inline constexpr int kMaxZoom = kMaxTileZoom;
inline constexpr std::int64_t kIndexLimit = kTileIndexLimit;  // |x|, |y| below this

struct HttpError {
  unsigned status = 400;
  std::string message;  // one line, no newline
};

struct TileKey {
  int palette = 1;  // 0..15
  SpiralKind spiral = SpiralKind::Logarithmic;
  int z = 0;
  std::int32_t x = 0, y = 0;
  bool hiDpi = false;  // @2x: 512 samples instead of 256
  bool dem = false;    // an elevation tile (Terrarium RGB) instead of palette indices; palette 0

  // A distinct number for every tile: 1 + 1 + 1 + 4 + 5 + 25 + 25 bits.
  std::uint64_t packed() const;
  bool operator==(const TileKey&) const = default;
};

// The map window of a tile: rows follow xmin, columns follow ymin.
struct Window {
  float xmin = 0, ymin = 0, width = 0;
  std::uint32_t samples = 0;
};

// Tile (z, x, y)'s window (formats/tile_grid.h), at 256 or 512 samples.
Window tileWindow(const TileKey& key);

struct MapRequest {
  int palette = 1;
  SpiralKind spiral = SpiralKind::Logarithmic;
  Window window;
  // /heights.png and /heights.tif: the window's heights in this format
  // (terragram-export heightmap's file) instead of the palette map.
  std::optional<HeightFormat> heights;
};

struct Route {
  enum class Kind { Tile, TileJson, Map, Health, Config, Asset, Error } kind = Kind::Error;
  TileKey tile;        // Tile; palette and spiral also for TileJson
  std::optional<HeightFormat> heights;  // Map: /heights.png (Png16) or /heights.tif (Tiff)
  std::string asset;   // Asset: the embedded file's name, e.g. "/index.html"
  HttpError error{404, "not found"};
};

// Elevation tiles: /dem/{spiral}/{z}/{x}/{y}.png (and @2x), the palette
// tiles' windows, and /dem/{spiral}.json, their TileJSON.
//
// `rawPath` is the path exactly as the request line carried it, before any
// percent-decoding and without the query. Only plain paths are served:
// percent escapes, "." or ".." segments and control bytes are 404; an empty
// number in a tile path is a malformed number (400).
Route routeFor(std::string_view rawPath);

// Reads /map.png's query through `argument` (null for a missing name).
// palette (default 1) and spiral (default log) are optional; xmin, ymin,
// width and size are required; size is 1 .. maxSize.
using QueryLookup = std::function<const char*(const char* name)>;
std::optional<MapRequest> parseMapRequest(const QueryLookup& argument, std::uint32_t maxSize,
                                          HttpError& error);

// A number the way the map command reads it (the same float for the same
// text), but the whole text must be a finite number: no spaces, no trailing
// characters, no nan, no infinity, no overflow.
std::optional<float> parseFloat(std::string_view text);

// "host", "host:port", "1.2.3.4:port" or "[v6]:port" with a sane host name;
// nullopt for anything else, so that a URL built from it is never junk.
std::optional<std::string> validHost(std::string_view host);

// The request headers that decide the server's address as the client sees
// it; null for a header that is absent.
struct RequestHeaders {
  const char* host = nullptr;
  const char* forwardedHost = nullptr;   // X-Forwarded-Host: a proxy's public host
  const char* forwardedProto = nullptr;  // X-Forwarded-Proto: http or https
};

// "scheme://host" for absolute URLs in answers: behind a trusted proxy its
// X-Forwarded-Proto and X-Forwarded-Host, else the Host header, else
// `ownHost`. Of a list the last entry counts, the one the proxy next to this
// server wrote (what comes before it is what the client sent). The caller
// passes forwarded headers only from a peer it trusts. A header that is not
// a valid host or scheme is an error (400), never copied into a URL.
std::optional<std::string> publicBaseUrl(const RequestHeaders& headers, const std::string& ownHost,
                                         HttpError& error);

// A --public-url value as the base of absolute URLs: "http" or "https"
// (any case), "://", a valid host (validHost) and optionally a path of
// letters, digits and "-._~/" with no empty, "." or ".." segment; no user,
// query or fragment. Returns it lower-cased in its scheme and without a
// trailing slash ("https://maps.example.org/terrain"), or nullopt.
std::optional<std::string> publicUrlBase(std::string_view url);

// The TileJSON of a tile layer (palette or elevation) whose tiles are
// served under `baseUrl` ("http://host:port").
std::string tileJson(const TileKey& layer, const std::string& baseUrl);

// The layer's human name, e.g. "Natural (palette 1), logarithmic spiral".
std::string layerName(int palette, SpiralKind spiral);

}  // namespace terragram::explore
