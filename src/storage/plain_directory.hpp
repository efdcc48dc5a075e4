#pragma once
// A plain local directory: a directory by its own attributes (links are not followed), neither a link nor
// the root of another mount. Stores refuse to work inside anything else.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace dovevid::storage {

// "{label}缺失" (not found), "无法读取{label}属性" (any other failure of the query) or
// "{label}不是普通本地目录，已拒绝处理".
Status ensure_plain_directory(const std::filesystem::path& path, std::string_view label);

}  // namespace dovevid::storage
