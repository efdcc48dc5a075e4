#pragma once
// The page commands of saved views and profile templates, and the record count of both stores.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"
#include "presets/records.hpp"

namespace dovevid::presets {

struct PresetRecordCounts {
  std::uint64_t template_count = 0;
  std::uint64_t view_count = 0;
  std::uint64_t unreadable_store_count = 0;
};
// Reads both stores of a folder (never writes); a failed store counts as unreadable with no records.
PresetRecordCounts count_preset_records(const std::filesystem::path& folder);

// The list results ({formatVersion, generatedAt, total, views|templates}).
Json build_saved_view_list(std::vector<SavedView> views);
Json build_profile_template_list(std::vector<ProfileTemplate> items);

// The bodies on an already resolved workspace root, for the self-tests; the commands add the permission,
// the lock, the roots and the audit event.
Result<Json> upsert_saved_view_in(const std::filesystem::path& root, const std::optional<std::string>& id,
                                  const SavedViewInput& input, const std::vector<SavedView>& expected);
Result<Json> delete_saved_view_in(const std::filesystem::path& root, const std::string& id,
                                  const std::vector<SavedView>& expected);
Result<Json> upsert_profile_template_in(const std::filesystem::path& root, const std::optional<std::string>& id,
                                        const ProfileTemplateInput& input,
                                        const std::vector<ProfileTemplate>& expected);
Result<Json> delete_profile_template_in(const std::filesystem::path& root, const std::string& id,
                                        const std::vector<ProfileTemplate>& expected);

Result<Json> cmd_list_saved_views(const command::Args& args, command::AppContext& app);
Result<Json> cmd_upsert_saved_view(const command::Args& args, command::AppContext& app);
Result<Json> cmd_delete_saved_view(const command::Args& args, command::AppContext& app);
Result<Json> cmd_list_profile_templates(const command::Args& args, command::AppContext& app);
Result<Json> cmd_upsert_profile_template(const command::Args& args, command::AppContext& app);
Result<Json> cmd_delete_profile_template(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 6> kCommands{{
    {"list_saved_views", command::Execution::Synchronous, &cmd_list_saved_views},
    {"upsert_saved_view", command::Execution::Synchronous, &cmd_upsert_saved_view},
    {"delete_saved_view", command::Execution::Synchronous, &cmd_delete_saved_view},
    {"list_profile_templates", command::Execution::Synchronous, &cmd_list_profile_templates},
    {"upsert_profile_template", command::Execution::Synchronous, &cmd_upsert_profile_template},
    {"delete_profile_template", command::Execution::Synchronous, &cmd_delete_profile_template},
}};

}  // namespace dovevid::presets
