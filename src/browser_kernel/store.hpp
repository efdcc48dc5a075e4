#pragma once
// The kernel store below the account workspace root:
//   browser-kernels/chromium/{active.json, previous.json, publisher-policy.json, publisher-policy.backup.json,
//                             pins/, versions/<label>/, .staging-<uuid>/}
// Version labels, the order of versions, bounded reads of small files, manifest file removal and path
// confinement. Confinement holds one descriptor per component, opened from the held parent without following
// a link; identities are (device, inode), compared again before the caller uses the path.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/files.hpp"

namespace dovevid::browser_kernel {

namespace fs = std::filesystem;

inline constexpr std::string_view kRootExecutable = "chrome";
inline constexpr std::string_view kPackageFormat = "dovevid-chromium-kernel-v1";
inline constexpr std::string_view kSignatureAlgorithm = "ECDSA-P256-SHA256";
inline constexpr std::string_view kRunningProfilesRefusal = "仍有环境运行，停止全部环境后才能变更 Chromium 内核";

fs::path kernel_folder(const fs::path& store_root);    // <root>/browser-kernels/chromium
fs::path versions_folder(const fs::path& store_root);  // .../versions

struct KernelDirectories {
  fs::path chromium;
  fs::path versions;
};
Result<KernelDirectories> ensure_kernel_directories(const fs::path& store_root);

// "{label}缺失" / "无法读取{label}属性" / "{label}不是普通本地目录，已拒绝处理".
Status ensure_plain_directory(const fs::path& path, std::string_view label);

bool is_kernel_version_number(std::string_view text);
bool is_sha256_hex(std::string_view text);
Result<std::string> kernel_version_directory_name(std::uint16_t schema_version, std::string_view version,
                                                  std::string_view revision_digest);
// The version number part of a valid label.
std::optional<std::string> is_kernel_version_label(std::string_view text);
std::optional<std::string> manifest_version_label(std::string_view bytes);

enum class VersionOrder { Less, Equal, Greater };
// The order of the SECOND text relative to the first: Greater when `second` is the newer one.
VersionOrder compare_kernel_versions(std::string_view first, std::string_view second);

struct KernelPathIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  platform::UniqueFd fd;  // O_PATH, never a link
};

struct ConfinedKernelPath {
  fs::path path;  // canonical path of the target
  std::vector<KernelPathIdentity> held;
  // The held descriptor of the target itself (the last of the second walk).
  int target_fd() const { return held.back().fd.get(); }
  const KernelPathIdentity& target() const { return held.back(); }
};

Result<ConfinedKernelPath> confine_kernel_path(const fs::path& root, std::string_view relative);

Result<std::vector<fs::path>> list_kernel_staging_directories(const fs::path& chromium_folder);

Result<std::string> read_bounded_kernel_file(const fs::path& path, std::uint64_t maximum, std::string_view label);
// The same through a held descriptor (re-opened for reading, identity compared).
Result<std::string> read_bounded_kernel_file_held(const KernelPathIdentity& held, std::uint64_t maximum,
                                                  std::string_view label);

Status remove_kernel_manifest_file(const fs::path& path);
Status write_or_remove_kernel_manifest(const fs::path& path, const std::optional<std::string>& bytes);

// Removes a plain folder directly inside `expected_parent` whose tree holds no link or mount point, at most
// 25,000 entries; unlinks through descriptors, so a link planted after the scan is removed, never followed.
Status remove_kernel_directory_confined(const fs::path& folder, const fs::path& expected_parent,
                                        std::optional<std::string_view> name_prefix);
Status scan_kernel_directory_for_removal(const fs::path& folder);

// "{primary}；{cleanup}" when the clean-up failed, else the primary message.
std::string join_cleanup_error(const Status& cleanup, std::string primary);

// Upper-case hex of a digest text (ASCII only).
std::string upper(std::string_view text);

}  // namespace dovevid::browser_kernel
