/*
 * Looks up embedded web assets by request path and unpacks them on demand. The lookups return
 * pointers into the generated table, so callers own nothing, while decompression builds a new
 * string on each call. Path lookup is a binary search and depends on the table being sorted by
 * path.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "shell/assets_generated.hpp"

namespace dovevid::shell {

namespace {
// A damaged table would be a broken build, never user input; the message still keeps the program alive.
constexpr std::string_view kDecompressFailed = "内置界面资源损坏：";
}  // namespace

std::span<const EmbeddedAsset> embedded_assets() { return generated::kAssets; }

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  auto assets = embedded_assets();
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // The search yields the first path not below the wanted one, which may be a different path, so
  // equality is still checked.
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::span<const std::string_view> embedded_script_hashes() { return generated::kScriptHashes; }

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  std::size_t size = out.size();
  // An empty input is not a valid brotli stream, so an empty asset is answered without the
  // decoder.
  if (asset.size == 0 && asset.brotli.empty()) return out;
  BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.brotli.size(), reinterpret_cast<const std::uint8_t*>(asset.brotli.data()), &size,
      reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
    return fail(std::string(kDecompressFailed) + std::string(asset.path));
  return out;
}

const EmbeddedAsset* find_product_mark() {
  for (const EmbeddedAsset& asset : embedded_assets()) {
    std::string_view path = asset.path;
    auto slash = path.rfind('/');
    // Without a slash, `npos + 1` wraps to 0 and the whole path is taken as the name.
    std::string_view name = path.substr(slash + 1);
    if (name.starts_with("vodu-mark") && name.ends_with(".png")) return &asset;
  }
  return nullptr;
}

bool embedded_assets_are_fallback() { return generated::kFallback; }

}  // namespace dovevid::shell
