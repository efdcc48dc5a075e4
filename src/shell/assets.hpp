#pragma once
// The web assets embedded in the executable at build time, each brotli-compressed under its request path.
// Plain data: no GTK, usable from any thread.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dovevid::shell {

struct EmbeddedAsset {
  std::string_view path;          // request path, e.g. "/index.html", "/assets/index-1a2b3c4d.js"
  std::string_view content_type;  // e.g. "text/javascript; charset=utf-8"
  std::string_view brotli;        // the compressed bytes
  std::size_t size = 0;           // length of the uncompressed bytes
  // For pages: the "'sha256-…'" sources of their inline scripts, in document order.
  std::span<const std::string_view> inline_script_hashes;
};

// Every asset, ordered by path (bytes).
std::span<const EmbeddedAsset> embedded_assets();
// Exact match on the request path; nothing for an unknown path.
const EmbeddedAsset* find_embedded_asset(std::string_view path);
// "'sha256-…'" of every script asset (uncompressed bytes), ordered by path without regard to case.
std::span<const std::string_view> embedded_script_hashes();
// The uncompressed bytes of an asset.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);
// The product mark (the "vodu-mark" PNG) when the assets have one.
const EmbeddedAsset* find_product_mark();
// True when the assets are the built-in stand-in page (the web interface was not built).
bool embedded_assets_are_fallback();

}  // namespace dovevid::shell
