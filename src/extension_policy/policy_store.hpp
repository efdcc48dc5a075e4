#pragma once
// The workspace's extension policy: `extension-policy.json` and its last-good copy, kept by the store engine,
// and the recovery marker the start-up repair leaves until an administrator acknowledges it.
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "extension_policy/policy_record.hpp"
#include "storage/labeled_store.hpp"

namespace dovevid::extension_policy {

inline constexpr std::string_view kPolicyFileName = "extension-policy.json";
inline constexpr std::string_view kPolicyCopyName = "extension-policy.last-good.json";
inline constexpr std::string_view kPolicyMarkerName = "extension-policy-recovery.json";
inline constexpr std::size_t kMaxPolicyBytes = 131072;
inline constexpr std::string_view kPolicyStartupAction = "recover-extension-policy";

const storage::StoreDeclaration& extension_policy_store();

struct LoadedExtensionPolicy {
  ExtensionPolicy policy;
  std::string bytes;  // empty for the default policy
};

// The current policy: the default one when neither file exists; a main file missing beside its copy, a
// damaged file or a time ahead of the clock is refused with its message (never the default).
Result<LoadedExtensionPolicy> load_extension_policy(const std::filesystem::path& workspace_root);

// Writes both files through one commit; the caller supplies `formatVersion` 4 and `updatedAt`.
Status write_extension_policy(const std::filesystem::path& workspace_root, const ExtensionPolicy& policy);

struct ExtensionPolicyRecoveryOutcome {
  bool restored = false;
  bool last_good_initialized = false;
  bool corrupt_file_preserved = false;
  bool marker_recorded = false;
  bool any() const { return restored || last_good_initialized || corrupt_file_preserved || marker_recorded; }
};
Result<ExtensionPolicyRecoveryOutcome> recover_extension_policy(const std::filesystem::path& workspace_root);
// The start-up row: the repair, then its audit event when it did anything.
Status recover_extension_policy_at_startup(const std::filesystem::path& workspace_root);

struct ExtensionPolicyRecoveryMarker {
  std::uint8_t version = 1;
  std::string recovered_at;
  bool corrupt_file_preserved = false;
  std::string backup_sha256;
  bool operator==(const ExtensionPolicyRecoveryMarker&) const = default;
};
Result<ExtensionPolicyRecoveryMarker> parse_extension_policy_recovery_marker(std::string_view bytes);
// Whether an automatic repair of the policy awaits acknowledgement (the marker is never changed here). The
// history's marker is not kept yet: only the policy's marker is read.
Result<bool> read_extension_policy_recovery_marker(const std::filesystem::path& workspace_root);
inline constexpr std::string_view kRecoveryConfirmation = "QJZRLVKFX_CDUWJC_KVRLTGQS_QLPAKAOR";
inline constexpr std::string_view kPolicyHistoryMarkerName = "extension-policy-history-recovery.json";
// Removes both markers (a missing one is skipped); true when one was removed.
Result<bool> remove_extension_policy_recovery_markers(const std::filesystem::path& workspace_root);
Status write_extension_policy_recovery_marker(const std::filesystem::path& workspace_root, bool corrupt_file_preserved,
                                              std::string_view policy_bytes);

}  // namespace dovevid::extension_policy
