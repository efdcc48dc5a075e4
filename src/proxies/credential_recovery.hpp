#pragma once
// What could not be made whole after a credential change: the recovery marker (some change could not be
// rolled back) and the orphan queue (entries created and then not deletable), the roll-back that feeds them,
// and the passes and commands that work them off.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "proxies/proxy_credentials.hpp"

namespace dovevid::proxies {

inline constexpr std::string_view kCredentialMarkerFileName = "proxy-credential-recovery-required.json";
inline constexpr std::string_view kCleanupQueueFileName = "proxy-credential-cleanup.json";
inline constexpr std::size_t kCleanupQueueCapacity = 1000;
inline constexpr std::string_view kCredentialRecoveryConfirmation = "AQCAF_JGOOFCBPTVF_EWSJKGFQS";

// ----- Recovery marker -----
// None without a marker, else its failedOperations. A damaged marker stays where it is.
Result<std::optional<std::uint64_t>> read_credential_recovery_marker(const std::filesystem::path& workspace);
// Adds n failed operations to the marker (creating it).
Status record_credential_recovery_failures(const std::filesystem::path& workspace, std::uint64_t n);
Result<bool> clear_credential_recovery_marker(const std::filesystem::path& workspace);

// ----- Orphan queue -----
Result<std::vector<std::string>> read_proxy_credential_cleanup_queue(const std::filesystem::path& workspace);
Status write_proxy_credential_cleanup_queue(const std::filesystem::path& workspace, std::vector<std::string> ids);
Result<std::uint64_t> count_proxy_credential_cleanup_queue(const std::filesystem::path& workspace);
Status check_proxy_credential_cleanup_capacity(const std::filesystem::path& workspace, std::uint64_t n);

struct OrphanProxyCredentialCleanupSummary {
  std::uint64_t attempted = 0, cleaned = 0, protected_ = 0, remaining = 0;
};
Json orphan_cleanup_summary_to_json(const OrphanProxyCredentialCleanupSummary& summary);
// Under lock_proxy_metadata: deletes the queued entries no stored record with authentication names.
Result<OrphanProxyCredentialCleanupSummary> settle_orphan_proxy_credentials(const std::filesystem::path& workspace);
// Start-up row "retry-orphan-proxy-credentials": audited only, never stops the start.
void run_orphan_credential_startup_pass(const std::filesystem::path& workspace);

// ----- Roll-back of one operation's credential changes -----
struct CredentialJournalEntry {
  std::string proxy_id;
  std::optional<ProxyCredential> previous;  // none: the operation created the entry
};
// Undoes the journal, newest first; returns the message to report: the failure itself when all was undone,
// else with the warnings of what remains (marker raised, orphans queued).
std::string rollback_proxy_credentials(std::string_view failure, const std::filesystem::path& workspace,
                                       std::vector<CredentialJournalEntry>& journal);

// ----- Commands -----
Result<bool> acknowledge_proxy_credential_recovery(command::AppContext& app, std::string_view confirmation);
Result<OrphanProxyCredentialCleanupSummary> retry_orphan_proxy_credentials(command::AppContext& app);

}  // namespace dovevid::proxies
