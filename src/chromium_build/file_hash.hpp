#pragma once
// Bounded file hashing: the SHA-256 of one definite plain file within size bounds, reached without links and
// unchanged while it was read, reported as a ladder of flags rather than a message so that each caller maps
// the first false flag to its own code.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace dovevid::chromium_build {

struct FileHashCheck {
  std::string expected_sha256;
  std::optional<std::string> sha256;  // 64 upper-case hex digits; only with stable_read
  bool exists = false;
  bool plain_file = false;
  bool size_within_bounds = false;
  bool stable_read = false;
  bool matches_expected = false;
};

struct PeFileCheck : FileHashCheck {
  bool x64_executable = false;
};

inline constexpr std::uint64_t kPeMinimumBytes = 1048576;
inline constexpr std::uint64_t kPeMaximumBytes = 2147483648;

FileHashCheck hash_plain_file_bounded(const std::filesystem::path& path, bool no_reparse_point_precondition,
                                      std::uint64_t minimum_size, std::uint64_t maximum_size,
                                      const std::string& expected_sha256);
PeFileCheck verify_x64_pe_file(const std::filesystem::path& path, bool no_reparse_point_precondition,
                               const std::string& expected_sha256);

// Test seam: called once after the first chunk of a hashed file has been read.
extern std::function<void()> g_after_first_hash_chunk;

}  // namespace dovevid::chromium_build
