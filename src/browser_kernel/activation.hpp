#pragma once
// Installed versions proven from disk, the one path by which the active kernel changes, the resolution of the
// kernel a launch starts, and per-profile pins.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "browser_kernel/manifests.hpp"
#include "browser_kernel/policy.hpp"
#include "browser_kernel/tree.hpp"

namespace dovevid::browser_kernel {

namespace fs = std::filesystem;

struct InstalledKernelVersion {
  KernelPackageManifest manifest;
  KernelTreeSummary summary;
};
Result<InstalledKernelVersion> verify_installed_kernel_version(const fs::path& versions, std::string_view label,
                                                               HashMode mode = HashMode::Full);

// None when the file does not exist; else the exact bytes of a valid manifest.
Result<std::optional<std::string>> read_active_kernel_manifest(const fs::path& path);
Status activate_kernel_version(const fs::path& root, std::string_view label);
// The active label for new profiles; lenient about members it does not need.
Result<std::optional<std::string>> read_active_kernel_version(const fs::path& root);

struct VerifiedKernelExecutable {
  fs::path executable;  // confined path of the version's chrome
  std::string version;
};
using VerifiedKernel = VerifiedKernelExecutable;

// The launch side: "Dovevid Chromium 内核尚未安装" or "Dovevid Chromium 内核校验失败：{}".
Result<VerifiedKernel> resolve_active_kernel(const fs::path& root);
Result<VerifiedKernel> verify_active_kernel(const fs::path& root, const ChromiumKernelPublisherPolicy& policy,
                                            HashMode mode = HashMode::Full);
Result<VerifiedKernel> verify_pinned_kernel_manifest(const fs::path& root, std::string_view relative,
                                                     const ChromiumKernelPublisherPolicy& policy,
                                                     HashMode mode = HashMode::Full);
inline Result<VerifiedKernel> read_verified_kernel_manifest(const fs::path& root, std::string_view relative,
                                                            const ChromiumKernelPublisherPolicy& policy) {
  return verify_pinned_kernel_manifest(root, relative, policy);
}
Result<std::string> check_active_kernel_publisher(const fs::path& root, const fs::path& executable);

// Verifies an installed version against the policy, records it in pins/<label>.json and reads it back.
Result<VerifiedKernelExecutable> pin_profile_kernel_version(const fs::path& root, std::string_view label);

struct PublisherPolicySummary {
  std::optional<std::string> policySha256;
  std::optional<std::uint64_t> revision;
  std::optional<std::string> publisherCertificateSha256;
  std::optional<std::string> nextPublisherCertificateSha256;
  std::optional<std::string> signingPublicKeySpkiSha256;
  std::optional<std::string> nextSigningPublicKeySpkiSha256;
};
PublisherPolicySummary summarize_publisher_policy(const std::optional<LoadedPublisherPolicy>& policy,
                                                  PublisherPolicySummary without = {});
inline PublisherPolicySummary summarize_kernel_publisher_policy(const std::optional<LoadedPublisherPolicy>& policy) {
  return summarize_publisher_policy(policy);
}

}  // namespace dovevid::browser_kernel
