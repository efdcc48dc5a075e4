#pragma once
// The kernel status report: whether the active kernel can be launched and why not, every installed version and
// whether it would pass activation, leftovers in the store, and the publisher policy in force.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "browser_kernel/policy.hpp"

namespace dovevid::browser_kernel {

namespace fs = std::filesystem;

inline constexpr std::string_view kAppVersion = "11.0.28";

struct ChromiumKernelVersionStatus {
  std::string version;
  bool active = false;
  bool previous = false;
  bool valid = false;
  std::optional<std::uint32_t> fileCount;
  std::optional<std::uint64_t> totalBytes;
  bool packageSignatureVerified = false;
  std::optional<std::string> packageSignatureSha256;
  std::optional<std::string> signingPublicKeySpkiSha256;
  std::optional<std::string> blocker;
};

struct ChromiumKernelStatus {
  std::string generatedAt;
  bool available = false;
  std::optional<std::string> activeVersion;
  std::optional<std::string> previousVersion;
  std::optional<std::string> blocker;
  std::vector<ChromiumKernelVersionStatus> installedVersions;
  std::uint64_t invalidEntries = 0;
  std::uint64_t stagingEntries = 0;
  std::optional<std::string> publisherPolicySha256;
  std::optional<std::uint64_t> publisherPolicyRevision;
  std::optional<std::string> publisherCertificateSha256;
  std::optional<std::string> nextPublisherCertificateSha256;
  std::optional<std::string> signingPublicKeySpkiSha256;
  std::optional<std::string> nextSigningPublicKeySpkiSha256;
  bool activePackageSignatureVerified = false;
};

Result<ChromiumKernelStatus> compute_chromium_kernel_status(const fs::path& root);
// The 24 members in their order (compact when dumped).
Json chromium_kernel_status_json(const ChromiumKernelStatus& status);

// One policy copy as the recovery preview shows it (9 members).
Json publisher_policy_summary_json(const LoadedPublisherPolicy& copy, std::optional<bool> active_kernel_compatible);

}  // namespace dovevid::browser_kernel
