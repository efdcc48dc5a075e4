#pragma once
// The publisher policy: which publisher certificates and package signing keys the store trusts, kept in two
// copies that repair each other and refuse to guess when they fork; its one writer chains revisions by digest.
// Also the trust checks of a kernel against a policy and the identity of the active kernel.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "browser_kernel/manifests.hpp"

namespace dovevid::browser_kernel {

namespace fs = std::filesystem;

struct ChromiumKernelPublisherPolicy {
  std::uint8_t schemaVersion = 0;
  std::uint64_t revision = 0;
  std::string previousPolicySha256;
  std::string publisherCertificateSha256;
  std::string nextPublisherCertificateSha256;
  std::string signingPublicKeySpkiSha256;
  std::string nextSigningPublicKeySpkiSha256;
  std::string updatedAt;
  bool operator==(const ChromiumKernelPublisherPolicy&) const = default;
  bool self_produced() const { return schemaVersion == 4 && publisherCertificateSha256.empty(); }
};

struct LoadedPublisherPolicy {
  ChromiumKernelPublisherPolicy policy;
  std::string bytes;
};

inline constexpr std::uint64_t kMaxPolicyRevision = 9007199254740991ull;

fs::path publisher_policy_path(const fs::path& root);
fs::path publisher_policy_backup_path(const fs::path& root);

std::string publisher_policy_digest(std::string_view bytes);
Status validate_publisher_policy(const ChromiumKernelPublisherPolicy& policy);
Result<std::string> serialize_publisher_policy(const ChromiumKernelPublisherPolicy& policy);
Result<std::optional<LoadedPublisherPolicy>> read_publisher_policy_copy(const fs::path& path);
bool is_proven_policy_successor(const ChromiumKernelPublisherPolicy& candidate, const LoadedPublisherPolicy& predecessor);
// Both copies present, valid, different, and neither the proven successor of the other.
bool is_policy_forked(const LoadedPublisherPolicy& main, const LoadedPublisherPolicy& backup);
Result<std::optional<LoadedPublisherPolicy>> load_publisher_policy(const fs::path& root);

// ---- trust ----
bool trusts_publisher_certificate(const ChromiumKernelPublisherPolicy& policy, std::string_view certificate);
bool trusts_signing_key(const ChromiumKernelPublisherPolicy& policy, std::string_view key);
Result<std::string> check_publisher_trust(const ChromiumKernelPublisherPolicy& policy, const fs::path& executable);
Result<VerifiedKernelPackageSignature> verify_active_kernel_provenance(const fs::path& root, std::string_view label,
                                                                       std::string_view archive_sha256,
                                                                       std::string_view package_signature_sha256,
                                                                       std::string_view signing_key_sha256);

// The publisher identity of an executable; the platform's check by default. Tests put a fake behind it to
// reach the certificate branches.
using ExecutablePublisherCheck = Result<std::string> (*)(const fs::path& executable);
void set_executable_publisher_check_for_tests(ExecutablePublisherCheck check);

// ---- the active kernel's identity ----
struct ActiveKernelIdentity {
  std::string versionDirectory;
  std::string manifestSha256;
  std::string publisherCertificateSha256;
  std::optional<std::string> signingPublicKeySpkiSha256;
};
Result<std::optional<ActiveKernelIdentity>> inspect_active_kernel_identity(const fs::path& root);
bool policy_accepts_active_kernel(const ChromiumKernelPublisherPolicy& policy, const ActiveKernelIdentity& identity);
Status check_active_kernel_trusted_by_policy(const fs::path& root, const ChromiumKernelPublisherPolicy& policy);

// ---- changes ----
struct ChromiumKernelPublisherPolicyInput {
  std::string publisherCertificateSha256;
  std::string nextPublisherCertificateSha256;
  std::string signingPublicKeySpkiSha256;
  std::string nextSigningPublicKeySpkiSha256;
};
Status write_publisher_policy(const fs::path& root, const ChromiumKernelPublisherPolicyInput& input,
                              const std::optional<std::string>& expected_policy_sha256);
Status ensure_official_signing_identity_trusted(const fs::path& root, std::string_view identity);

}  // namespace dovevid::browser_kernel
