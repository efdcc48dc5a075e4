#pragma once
// Semantic versions (major.minor.patch, an optional pre-release, optional build metadata), compared by
// precedence; build metadata is checked for form and then ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovevid {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// -1, 0 or 1.
int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace dovevid
