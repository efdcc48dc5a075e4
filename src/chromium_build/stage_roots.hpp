#pragma once
// The roots the later stages work on (workspace, checkout, backup, restore, transfer and envelope roots):
// the root rule, listings and their digest, the name form of failed trees, the capacity rule, the archive
// source check, and the shared construction of confirmation values with the directory identity they bind.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dovevid::chromium_build {

// Trimmed, 1 to 512 bytes, no control character, absolute and local, an existing directory that is no link,
// with no link among its ancestors.
bool is_plain_absolute_root(std::string_view text);

bool is_32_lower_hex(std::string_view text);

// SHA-256 (64 upper-case hex digits) of the names in ascending byte order, each followed by a line feed,
// leaving out the excluded names and the names that begin with the excluded prefix.
std::string root_listing_digest(const std::set<std::string>& listing, const std::set<std::string>* excluded_names,
                                std::optional<std::string_view> excluded_prefix);

class HeldRoot;

enum class ManagedRoot { Backup, Restore, Transfer, Envelope };
// The names directly inside a root: at most 512, each 1 to 1024 bytes of UTF-8 without control characters.
// The root is opened once without links after its checks and listed through that descriptor; a stage that
// already holds the root lists its descriptor, never the path.
Result<std::set<std::string>> list_root_entries(ManagedRoot kind, const std::filesystem::path& root);
Result<std::set<std::string>> list_root_entries(ManagedRoot kind, const HeldRoot& root);

// B + max(B / 10, 256 MiB), or "所需磁盘空间计算溢出".
Result<std::uint64_t> required_free_bytes_with_margin(std::uint64_t tree_bytes);

// The checkout is ready at the revision and is exactly <workspace>/src.
Status check_archive_source_ready(const std::string& workspace, const std::string& checkout,
                                  const std::string& expected_revision);

// The real path of a directory, byte for byte (two spellings of one folder give one identity), or `message`.
Result<std::string> bind_directory_identity(const std::filesystem::path& path, std::string_view message);

// lines[0] is the prefix and lines[1] the revision: prefix ":" revision ":" the first 16 upper-case hex digits
// of the SHA-256 over every line followed by a line feed.
std::string confirmation_value(std::span<const std::string> lines);

}  // namespace dovevid::chromium_build
