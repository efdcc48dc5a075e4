#pragma once
// The user's retention settings (data-policy.json in the account workspace). Later purges act on these
// numbers, so only a document that does not exist means the defaults; any other read fault is a message.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"

namespace dovevid::app_lifecycle {

inline constexpr std::string_view kDataPolicyFile = "data-policy.json";
// The document is five small numbers; anything near this size is not ours.
inline constexpr std::uint64_t kDataPolicyBound = 65'536;

struct DataPolicy {
  bool automatic_backup_enabled = false;
  std::uint32_t automatic_backup_interval_hours = 24;
  std::uint64_t backup_keep_per_profile = 5;
  std::uint32_t trash_retention_days = 30;
  std::uint32_t archive_retention_days = 90;
  bool operator==(const DataPolicy&) const = default;
};

Json data_policy_to_json(const DataPolicy& policy);
// The document's rules: only the five members, the first four required, a missing archiveRetentionDays is 90.
// The message describes the fault.
Result<DataPolicy> data_policy_from_json(const Json& value);
// The same record for the command argument, read with the record reader's texts.
const record::TypeRef& data_policy_record_type();
Status validate_data_policy(const DataPolicy& policy);

Result<DataPolicy> read_data_policy_file(const std::filesystem::path& workspace_root);
// Resolves the account workspace, then reads the document there.
Result<DataPolicy> load_data_policy();

// Validates, replaces the document and audits the change (an audit failure is ignored). The permission gate is
// the caller's.
Result<DataPolicy> save_data_policy(const std::filesystem::path& workspace_root, const DataPolicy& policy);

}  // namespace dovevid::app_lifecycle
