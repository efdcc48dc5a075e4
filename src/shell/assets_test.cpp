#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/digest.hpp"
#include "base/encoding.hpp"

namespace dovevid::shell {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast keeps bytes above 0x7f from reaching `tolower` as negative values, which would be
  // undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

TEST(Assets, BothPageNamesHoldTheSamePage) {
  const EmbeddedAsset* index = find_embedded_asset("/index.html");
  const EmbeddedAsset* versioned = find_embedded_asset("/app-11.0.28.html");
  ASSERT_NE(index, nullptr);
  ASSERT_NE(versioned, nullptr);
  auto a = decompress_asset(*index);
  auto b = decompress_asset(*versioned);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(a->find("__DOVEVID_STYLE_NONCE__"), std::string::npos);
  // Near misses find nothing: neither a prefix of a real path nor a path without its leading slash
  // is accepted.
  EXPECT_EQ(find_embedded_asset("/index.htm"), nullptr);
  EXPECT_EQ(find_embedded_asset("index.html"), nullptr);
}

TEST(Assets, EveryAssetDecompressesAndScriptsAreHashed) {
  auto assets = embedded_assets();
  ASSERT_FALSE(assets.empty());
  // `find_embedded_asset` searches by halves, so an unsorted table would hide assets that are
  // present.
  EXPECT_TRUE(std::is_sorted(assets.begin(), assets.end(),
                             [](const EmbeddedAsset& x, const EmbeddedAsset& y) { return x.path < y.path; }));
  std::vector<std::pair<std::string, std::string>> scripts;  // lower-case path, expected source
  for (const auto& asset : assets) {
    auto bytes = decompress_asset(asset);
    ASSERT_TRUE(bytes) << asset.path;
    EXPECT_EQ(bytes->size(), asset.size);
    if (asset.path.ends_with(".js")) {
      auto digest = sha256(*bytes);
      scripts.emplace_back(lower(asset.path),
                           "'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()),
                                                                       digest.size())) + "'");
    }
  }
  // Sorting by the lower-case path reproduces the order of the generated hashes, so both lists can
  // be compared index by index.
  std::sort(scripts.begin(), scripts.end());
  auto hashes = embedded_script_hashes();
  ASSERT_EQ(hashes.size(), scripts.size());
  for (std::size_t i = 0; i < scripts.size(); ++i) EXPECT_EQ(hashes[i], scripts[i].second);
}

TEST(Assets, StandInPageHashesItsInlineScript) {
  if (!embedded_assets_are_fallback()) GTEST_SKIP() << "the web interface is embedded";
  const EmbeddedAsset* index = find_embedded_asset("/index.html");
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(index->inline_script_hashes.size(), 1u);
  auto page = decompress_asset(*index);
  ASSERT_TRUE(page);
  auto open = page->find("<script>");
  auto close = page->find("</script>");
  ASSERT_NE(open, std::string::npos);
  // The hash covers exactly the text between the tags; 8 is the length of "<script>". With the
  // tags at 100 and 150, the text starts at 108 and is 150 - 100 - 8 = 42 bytes long.
  auto digest = sha256(std::string_view(*page).substr(open + 8, close - open - 8));
  EXPECT_EQ(index->inline_script_hashes[0],
            "'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
                "'");
}

}  // namespace
}  // namespace dovevid::shell
