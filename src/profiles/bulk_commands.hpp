#pragma once
// Bulk launch and bulk stop from the pages: a preview whose token is the digest of its own content, and a
// commit that rebuilds the preview under the profile-operation lock, goes on only with the same token,
// consumes the authorization once and runs the targets as one task.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "browser/process_identity.hpp"
#include "command/command.hpp"
#include "profiles/bulk_runs.hpp"
#include "profiles/views.hpp"

namespace dovevid::profiles {

inline constexpr std::int64_t kBulkPreviewSeconds = 300;
inline constexpr std::int64_t kBulkClockSkewSeconds = 30;

// The clock of the previews and commits; tests replace it.
using BulkClock = std::function<UtcTime()>;
void set_bulk_clock_for_tests(BulkClock clock);
UtcTime bulk_now();

struct PreviewIdentity {
  std::string requestId;
  std::string generatedAt;
  std::string expiresAt;
};

// The launch preview from gathered inputs: the views, the running count (at most 10), each profile's
// confirmed-exit digest; `backup_due` decides the automatic pre-launch snapshot (absent: never).
Result<Json> build_bulk_launch_preview_core(
    const std::vector<ProfileView>& views, const std::vector<std::string>& ids, std::uint64_t running_count,
    const std::map<std::string, std::string>& exit_keys, const PreviewIdentity& identity,
    const std::function<Result<bool>(const ProfileView&)>& backup_due);
Result<Json> build_bulk_launch_preview(command::AppContext& app, RuntimeState& state,
                                       const std::vector<std::string>& ids, const PreviewIdentity& identity);
// The stop preview from the views and one observation of the running identities.
Result<Json> build_bulk_stop_preview_from(const std::vector<ProfileView>& views,
                                          const std::map<std::string, browser::ProcessIdentity>& snapshot,
                                          const std::vector<std::string>& ids, const PreviewIdentity& identity);
Result<Json> build_bulk_stop_preview(command::AppContext& app, RuntimeState& state, const std::vector<std::string>& ids,
                                     const PreviewIdentity& identity);

struct BulkCommitAuthorization {
  std::uint8_t formatVersion = 0;
  std::string generatedAt;
  std::string expiresAt;
  std::string requestId;
  std::vector<std::string> requestedIds;
  std::vector<std::string> targetIds;  // launchableIds or stoppableIds
  std::string previewToken;
};
const record::TypeRef& bulk_launch_authorization_type();
const record::TypeRef& bulk_stop_authorization_type();

// The acceptance steps of an authorization before anything is locked; the message of the first that fails.
Status check_bulk_commit_authorization(bool is_stop, const BulkCommitAuthorization& authorization,
                                       std::string_view commit_request_id, std::uint64_t expected_count, UtcTime now);
// Runs the whole commit; the caller supplies nothing but the arguments.
Result<Json> commit_bulk_launch_core(command::AppContext& app, const BulkCommitAuthorization& authorization,
                                     std::string_view request_id, std::uint64_t expected_count);
Result<Json> commit_bulk_stop_core(command::AppContext& app, const BulkCommitAuthorization& authorization,
                                   std::string_view request_id, std::uint64_t expected_count);
Result<Json> build_bulk_action_result(RuntimeState& state, bool is_stop, std::string_view request_id,
                                      const std::vector<std::string>& targets, const BulkRunOutcome& outcome);

Result<Json> cmd_preview_bulk_launch_profiles(const command::Args& args, command::AppContext& app);
Result<Json> cmd_preview_bulk_stop_profiles(const command::Args& args, command::AppContext& app);
Result<Json> cmd_bulk_launch_profiles(const command::Args& args, command::AppContext& app);
Result<Json> cmd_bulk_stop_profiles(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 4> kBulkCommands{{
    {"preview_bulk_launch_profiles", command::Execution::Synchronous, &cmd_preview_bulk_launch_profiles},
    {"preview_bulk_stop_profiles", command::Execution::Synchronous, &cmd_preview_bulk_stop_profiles},
    {"bulk_launch_profiles", command::Execution::Synchronous, &cmd_bulk_launch_profiles},
    {"bulk_stop_profiles", command::Execution::Synchronous, &cmd_bulk_stop_profiles},
}};

}  // namespace dovevid::profiles
