#pragma once
// Proof of an installed kernel from disk: every file of a version folder is walked through held descriptors,
// its name checked, its content hashed, and the list reduced to one tree digest.
//
// A launch hashes the whole kernel (hundreds of megabytes), so a file's verified digest is kept for the rest of
// the process and reused while the file's identity, size, modification and change times are unchanged: any
// change to a file moves its change time, which no user program can set back. The status report, an import and
// an explicit verification hash everything again.
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "browser_kernel/manifests.hpp"

namespace dovevid::browser_kernel {

enum class HashMode { Full, ReuseVerified };

Result<KernelTreeSummary> verify_kernel_version_directory(const std::filesystem::path& path,
                                                          HashMode mode = HashMode::Full);

// Lower-case hex SHA-256 of a file, streamed in 1 MiB blocks.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Tests: forget every remembered digest.
void forget_verified_file_digests();

}  // namespace dovevid::browser_kernel
