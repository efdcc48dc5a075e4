#pragma once
// A kernel whose executable path is too long for the launch is started from a verified copy of its whole
// folder in the short root: "k-" + 32 hex digits of the kernel's content identity, or a numbered
// "r-" + 24 digits + "-" + 8 digits beside it when that one holds anything foreign. A copy is reused only
// while every file still matches the source by size and SHA-256; nothing but this code's own temporary files
// is ever deleted. Preparations of one identity wait for each other on the control file "l-" + 32 digits,
// guarded by the platform's named lock of its path.
//
// Linux has no share modes, and one descriptor per file of a large kernel could pass the descriptor limit, so
// no file descriptors are held: copied files are made read-only, the copy is verified once more before it is
// returned, and the result holds the copy's folder chain and a descriptor of the executable, so that the
// launch starts exactly the file that was verified.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/files.hpp"

namespace dovevid::browser_paths {

inline constexpr std::string_view kKernelCopyBusy =
    "兼容内核正在准备或控制文件无法安全校验，请稍后重试；原环境和登录数据已保留";
inline constexpr std::string_view kKernelIdentityPrefix = "VODU_SHORT_KERNEL_V1";
inline constexpr std::string_view kKernelControlPrefix = "VODU_KERNEL_BUILD_V1";
inline constexpr std::size_t kMaxKernelCopyFiles = 8192;
inline constexpr std::size_t kMaxKernelCopyCandidates = 4096;
inline constexpr std::size_t kMaxKernelCopyDirectoryUnits = 120;
inline constexpr std::size_t kMaxKernelCopyFileUnits = 220;

struct ShortKernelCopy {
  std::filesystem::path executable;  // the copy's executable
  std::filesystem::path directory;   // the copy folder
  platform::UniqueFd executable_fd;  // read descriptor of the verified executable (for execveat)
  std::vector<platform::UniqueFd> handles;  // the short root and the copy's folder chain
};

struct KernelFileEntry {
  std::string relative;  // below the kernel folder, "/"-separated
  std::uint64_t size = 0;
  std::string sha256;    // lower-case hex
  bool executable = false;  // the source's owner-execute bit
};

struct ShortKernelCopyOptions {
  // How long a preparation waits for another one of the same kernel.
  std::chrono::milliseconds control_deadline = std::chrono::seconds(30);
};

// Whether an executable path is too long to be started from where it is.
bool kernel_path_needs_short_copy(const std::filesystem::path& executable);
// Whether the short root can hold a copy folder within the copy's length limit. Linux itself starts a program
// from a path of any length, so where the local data folder is too long for a short copy the launch starts the
// verified kernel from where it is instead of refusing.
bool short_kernel_copy_fits();

// The kernel's identity: SHA-256 (lower-case hex) over the prefix, the folder's data-directory digest and
// every file entry in path order.
std::string kernel_identity(const std::filesystem::path& kernel_directory, const std::vector<KernelFileEntry>& entries);
// Every regular file of the folder with size and digest, in path order (component by component); a link, a
// hard-linked file, a special file, another mount, more than 8,192 files or none at all refuse.
Result<std::vector<KernelFileEntry>> collect_kernel_files(const std::filesystem::path& kernel_directory);

Result<ShortKernelCopy> prepare_short_kernel_copy(const std::filesystem::path& executable,
                                                  const ShortKernelCopyOptions& options = {});

}  // namespace dovevid::browser_paths
