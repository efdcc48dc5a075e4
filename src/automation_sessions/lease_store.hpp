#pragma once
// Automation session leases: which profile's browser a visible automation session drives, on which loopback
// port its front listens, when the session ends and which exact process the browser is. All leases of the
// account workspace are one small document, "automation-session-leases.json", kept by the store engine as a
// single file (no last-good copy and no commit intent: writers are serialised by the session state's lock and
// the file is rewritten in one step from memory, which is the truth while the program runs). A lease file the
// start-up recovery finds damaged is renamed aside as "automation-session-leases.invalid-<uuid>.json" and
// counted here as preserved evidence; nothing here deletes such a copy.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "browser/process_identity.hpp"
#include "storage/labeled_store.hpp"

namespace dovevid::automation_sessions {

enum class LeaseContainment : std::uint8_t {
  StartupRecovery = 0,  // not tied to the program: only the next start's recovery stops it
  KillOnHostClose = 1,  // bound to a job the program holds: it ends when the program ends
};
std::string_view containment_word(LeaseContainment containment);

struct AutomationSessionLease {
  std::uint8_t formatVersion = 3;
  std::string id;
  std::string profileId;
  std::uint16_t port = 0;
  std::string createdAt;
  std::string expiresAt;
  browser::ProcessIdentity identity;
  LeaseContainment containment = LeaseContainment::KillOnHostClose;
  bool softwareRendering = false;
  bool operator==(const AutomationSessionLease&) const = default;
};

struct AutomationLeaseStore {
  std::uint8_t formatVersion = 3;
  std::vector<AutomationSessionLease> sessions;
  bool operator==(const AutomationLeaseStore&) const = default;
};

inline constexpr std::string_view kLeaseStoreName = "automation-session-leases.json";
inline constexpr std::string_view kLeaseQuarantinePrefix = "automation-session-leases.invalid-";
inline constexpr std::uint64_t kLeaseStoreMaxBytes = 65536;
inline constexpr std::size_t kMaxLeases = 3;
inline constexpr std::uint64_t kMaxQuarantinedLeaseFiles = 64;
inline constexpr std::uint64_t kMaxQuarantineScanEntries = 10000;
inline constexpr std::size_t kMaxLeaseExecutableBytes = 32768;

// The lease store's declaration for the engine: its name, quarantine pattern, limit, codec and texts.
const storage::StoreDeclaration& automation_lease_store_declaration();

Json lease_to_json(const AutomationSessionLease& lease);
// The strict parse (unknown, repeated or missing members refused) of the document's bytes; no validation.
Result<AutomationLeaseStore> parse_automation_lease_store(std::string_view bytes);
// The document's rules, in order, against the given clock.
Status validate_automation_lease_store(const AutomationLeaseStore& store, UtcTime now);
Status validate_automation_lease_store(const AutomationLeaseStore& store);
// Store formatVersion 3, leases sorted by id, validated, rendered with two-space indentation and bounded.
Result<std::string> render_automation_lease_store(const std::vector<AutomationSessionLease>& leases, UtcTime now);

// The leases of the file; none when it does not exist.
Result<std::vector<AutomationSessionLease>> read_automation_lease_store(const std::filesystem::path& workspace_root);
Result<std::vector<AutomationSessionLease>> read_automation_lease_store(const std::filesystem::path& workspace_root,
                                                                        UtcTime now);
// Replaces the file by the leases, or deletes it when there are none.
Status write_automation_lease_store(const std::filesystem::path& workspace_root,
                                    const std::vector<AutomationSessionLease>& leases);
Status write_automation_leases_from_map(const std::filesystem::path& workspace_root,
                                        const std::map<std::string, AutomationSessionLease>& live_sessions);
// The number of quarantined lease files in the workspace root.
Result<std::uint64_t> scan_quarantined_automation_leases(const std::filesystem::path& workspace_root);
// Lease count and quarantined count.
Result<std::pair<std::uint64_t, std::uint64_t>> automation_lease_diagnostics(const std::filesystem::path& workspace_root);
// Renames a damaged lease file aside under a fresh quarantine name (the engine's quarantine).
Status quarantine_automation_lease_store(const std::filesystem::path& workspace_root);

}  // namespace dovevid::automation_sessions
