#pragma once
// Small file services of the official kernel updates: the digest of a downloaded artifact and the free space
// the user may still fill on a volume.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace dovevid::cloud_update {

// SHA-256 of the file, 64 lower-case hex digits, read in 64 KiB pieces: "读取制品失败" when it cannot be
// opened (a link is not followed), "校验制品失败" when a read fails.
Result<std::string> sha256_artifact_hex(const std::filesystem::path& path);

// Bytes free to the current user on the volume holding `path`, or "无法检查本机磁盘空间".
Result<std::uint64_t> free_disk_space_bytes(const std::filesystem::path& path);

}  // namespace dovevid::cloud_update
