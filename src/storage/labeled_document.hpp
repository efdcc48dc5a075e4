#pragma once
// The first half of reading a small store document: its metadata without following a link, the refusal of
// links, folders, other kinds and oversized files, and a bounded read on one descriptor. The messages name the
// document by the label its owner gives ("本地 API 访问策略", "API 客户端存储", ...).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dovevid::storage {

// "无法读取{label}元数据：{error}", "{label}不是安全的普通文件或已超过大小限制", "无法读取{label}：{error}".
Result<std::string> read_labeled_document(const std::filesystem::path& path, std::string_view label,
                                          std::uint64_t max_bytes);

// Whether a name exists, in the strict sense of the stores: only "no such file" is absence; any other failure
// to query the metadata is the error number.
Result<bool> document_exists(const std::filesystem::path& path, std::string_view message_template);

}  // namespace dovevid::storage
