#pragma once
// The proxy centre's commands over the library: the list, the optimistic edit and delete with their
// read-back receipts, the governance report and the acknowledgement of an automatic repair.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "proxies/proxy_record.hpp"

namespace dovevid::proxies {

// ----- List -----
Result<Json> list_proxies(const std::filesystem::path& workspace);

// ----- Governance report -----
// "stable", "observe", "unstable" or "sample".
std::string_view classify_proxy_stability(const ProxyRecord& record);
struct ProxyGovernanceReport {
  std::string generated_at;
  std::uint64_t total = 0, enabled = 0, disabled = 0, online = 0, failed = 0, stale = 0, unchecked = 0;
  std::uint64_t stable = 0, observe = 0, unstable = 0, sample_insufficient = 0;
  std::uint64_t expired = 0, expiring_within_seven_days = 0, capacity_exhausted = 0, assigned_profiles = 0;
  std::uint64_t distinct_providers = 0, distinct_groups = 0, distinct_countries = 0;
};
Result<ProxyGovernanceReport> build_proxy_governance_report(const std::filesystem::path& workspace);
Json proxy_governance_report_to_json(const ProxyGovernanceReport& report);

// ----- Configuration-recovery acknowledgement -----
inline constexpr std::string_view kConfigRecoveryConfirmation = "PROXY_CONFIG_RECOVERY_REVIEWED";
// True when a marker was removed, false when there was none.
Result<bool> acknowledge_proxy_config_recovery(command::AppContext& app, std::string_view confirmation);

// ----- Verified writes -----
struct ProxyStoreWriteReceipt {
  std::string generated_at;
  std::string action;
  std::string requested_id;
  std::string requested_updated_at;
  std::uint64_t requested_proxy_total = 0;
  std::optional<ProxyRecord> proxy;
  std::uint64_t proxy_total = 0;
};
Json proxy_store_write_receipt_to_json(const ProxyStoreWriteReceipt& receipt);
// Reads proxies.json back and compares it, record by record, with the list the change meant to produce.
// Runs under lock_proxy_metadata.
Result<ProxyStoreWriteReceipt> verify_proxy_store_write(const std::filesystem::path& workspace, std::string_view action,
                                                        std::string_view id, std::string_view expected_updated_at,
                                                        std::uint64_t expected_total,
                                                        const std::vector<ProxyRecord>& before,
                                                        const std::optional<ProxyRecord>& new_record);

// ----- Metadata edit -----
struct ProxyMetadataInput {
  std::string name;
  std::string group;
  std::vector<std::string> tags;
  std::string notes;
  std::optional<std::string> expires_on;
  bool favorite = false;
  bool enabled = true;
  std::uint64_t assignment_limit = 1;
  std::string expected_updated_at;
};
// The argument reader: an object with exactly these members (expiresOn may be left out), or the array of the
// nine values.
Result<ProxyMetadataInput> proxy_metadata_input_from_json(const Json& value);
// Under lock_proxy_metadata: the record as written.
Result<ProxyRecord> apply_proxy_metadata_edit(const std::filesystem::path& workspace, std::string_view id,
                                              const ProxyMetadataInput& input);
Result<ProxyStoreWriteReceipt> update_proxy_metadata(command::AppContext& app, std::string_view id,
                                                     const ProxyMetadataInput& input, std::uint64_t expected_total);

// ----- Delete -----
Status check_proxy_delete_identity(const std::vector<ProxyRecord>& records, std::string_view id,
                                   std::string_view expected_updated_at);
// Removes the record and its credential; puts the credential back when the library cannot be written.
Status remove_proxy_record(std::vector<ProxyRecord>& records, std::string_view id,
                           const std::filesystem::path& workspace);
Result<ProxyStoreWriteReceipt> delete_proxy_record(command::AppContext& app, std::string_view id,
                                                   std::string_view expected_updated_at, std::uint64_t expected_total);

}  // namespace dovevid::proxies
