#pragma once
// Crash-safe replacement of whole documents: a new temporary file beside the target, flushed, then renamed
// over the target, then the folder flushed. A reader always finds the complete old or the complete new bytes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace dovevid::storage {

// The message when the rename went through but the folder could not be flushed: the new bytes are in place,
// only their survival of a power loss is not assured. "{}" receives the system error.
inline constexpr std::string_view kReplacedNotDurableMessage = "配置已替换，但无法确认已写入磁盘：{}";

// Writes exactly `bytes` as the new content of `path` (nothing is added, no trailing newline). Folders it
// creates for the target are made durable too. A message other than kReplacedNotDurableMessage means the
// old content is still in place.
Status write_json_atomically(const std::filesystem::path& path, std::string_view bytes);
// Creates the document only if no file of that name exists (never replaces one): true when created, false
// when the target already existed.
Result<bool> create_json_exclusively(const std::filesystem::path& path, std::string_view bytes);
// Renames an already written and flushed temporary file over the target.
Status commit_temp_file(const std::filesystem::path& temp_path, const std::filesystem::path& target_path);

Result<std::uint64_t> query_free_disk_space(const std::filesystem::path& directory);
// A large write needs the required bytes plus the larger of a tenth of them and 256 MiB.
Status ensure_free_disk_space(const std::filesystem::path& directory, std::uint64_t required_bytes);
// The needed bytes for a requirement, or none when the sum overflows 64 bits.
std::optional<std::uint64_t> needed_free_bytes(std::uint64_t required_bytes);

// The optional JSON report file of the command-line modes (1 byte to 2 MiB, never through a link).
Status write_cli_json_output(const std::filesystem::path& path, std::string_view bytes);
// The target checks of that writer alone (parent a plain folder; target a plain file or absent), for modes that
// must know before they change anything that their report can be written.
Status check_cli_json_output_target(const std::filesystem::path& path);
inline constexpr std::size_t kCliJsonOutputLimit = 2 * 1024 * 1024;

// True when the text has at most 1,280 UTF-16 code units (invalid UTF-8 never fits).
bool fits_utf16_limit(std::string_view text);

// The name of a fresh temporary file for a target: "." + name + ".tmp-" + UUID.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

}  // namespace dovevid::storage
