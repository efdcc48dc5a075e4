#pragma once
// What the build tool generates: the embedded assets, ordered by path.
#include "shell/assets.hpp"

namespace dovevid::shell::generated {

extern const std::span<const EmbeddedAsset> kAssets;
extern const std::span<const std::string_view> kScriptHashes;
extern const bool kFallback;

}  // namespace dovevid::shell::generated
