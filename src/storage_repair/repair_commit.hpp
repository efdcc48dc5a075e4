#pragma once
// The storage repair commit: empty folders for profiles that lost theirs, and the chosen orphan folders either
// registered as new paused profiles or moved into the quarantine. One batch under the profile-operation lock,
// bound to the preview's token; a step that fails undoes what the batch did so far.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "command/app_context.hpp"
#include "command/command.hpp"
#include "profiles/profile_record.hpp"
#include "storage_repair/repair_result.hpp"
#include "storage_repair/storage_scan.hpp"

namespace dovevid::storage_repair {

inline constexpr std::size_t kRepairBatchLimit = 50;

struct StorageRepairRequest {
  std::vector<std::string> missingIds;
  std::vector<std::string> orphanIds;
  std::string orphanAction;
  std::string expectedToken;
};

// The named arguments of the commit: two lists of strings and two strings, each required.
Result<StorageRepairRequest> read_storage_repair_request(const command::Args& args);

// The ids as requested, in order, each a valid profile id, none repeated (even ignoring case), each naming a
// repairable row of `kind` spelt exactly so.
Result<std::vector<std::string>> validate_repair_selection(const std::vector<std::string>& ids, std::string_view kind,
                                                           const std::vector<StorageRepairRow>& rows);
// The record an adopted folder becomes: paused, direct connections forbidden, in the group and tag "修复恢复",
// named "恢复环境 " and the first 8 characters of the id (with " 2", " 3", ... when taken).
profiles::BrowserProfile build_adopted_profile(const std::string& id, const std::vector<profiles::BrowserProfile>& list,
                                               const std::string& now);
// Removes the created (still empty) folders, the last first; true when none is left.
bool remove_created_directories(const std::vector<std::filesystem::path>& created);

// Everything after the permission, the lock and the running check: audited by the caller.
Result<StorageRepairResult> apply_storage_repair(const std::filesystem::path& workspace,
                                                 const StorageRepairRequest& request);
Result<StorageRepairResult> commit_storage_repair(command::AppContext& app, const StorageRepairRequest& request);

}  // namespace dovevid::storage_repair
