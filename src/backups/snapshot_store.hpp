#pragma once
// Snapshots of a profile's browser data: the store under <workspace>/backups (one folder per snapshot holding
// `data` and its manifest `backup.json`), the catalogue every snapshot operation trusts, the copy that makes a
// snapshot, the retention, and the read-back report of every command that changes snapshots.
//
// Nothing read here is trusted: every listing re-validates every entry and refuses as a whole on the first
// fault, links and other mounts are never followed, and every count and size is bounded.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "command/app_context.hpp"

namespace dovevid::backups {

inline constexpr std::string_view kReasonManual = "手动快照";
inline constexpr std::string_view kReasonPreLaunch = "启动前自动快照";
inline constexpr std::string_view kReasonProtective = "恢复前自动保护";

inline constexpr std::uint64_t kMaxManifestBytes = 67'108'864;
inline constexpr std::size_t kMaxBackupEntries = 50'000;
inline constexpr std::uint64_t kMaxSnapshotFiles = 200'000;
inline constexpr std::size_t kMaxProfileNameChars = 60;
inline constexpr std::uint64_t kManualKeep = 10;

struct BackupRecord {
  std::string id, profileId, profileName, reason, createdAt;
  std::uint64_t sizeBytes = 0, fileCount = 0;
  bool operator==(const BackupRecord&) const = default;
};

struct BackupFileEntry {
  std::string path;
  std::uint64_t sizeBytes = 0;
  std::string sha256;
  bool operator==(const BackupFileEntry&) const = default;
};

struct BackupManifest {
  BackupRecord record;
  std::uint32_t formatVersion = 2;
  std::vector<BackupFileEntry> files;
};

using CatalogueEntry = std::pair<BackupRecord, std::filesystem::path>;

Json backup_record_to_json(const BackupRecord& record);

// ----- The store -----
Result<std::filesystem::path> ensure_backups_dir(const std::filesystem::path& workspace);
Result<std::filesystem::path> resolve_backups_root();
// Reading rules of backup.json from its bytes (the parse and the validation; no file access).
Result<BackupManifest> parse_backup_manifest(std::string_view bytes);
Result<BackupManifest> read_backup_manifest(const std::filesystem::path& path);
Status validate_backup_manifest(const BackupManifest& manifest);
Result<std::string> serialize_backup_manifest(const BackupManifest& manifest);
// Newest first; equal times by id. Without a filter, every profile's snapshots.
Result<std::vector<CatalogueEntry>> list_backup_records(const std::optional<std::string>& profile_id);
struct ResolvedBackup {
  BackupManifest manifest;
  std::filesystem::path directory;
};
Result<ResolvedBackup> resolve_backup(std::string_view id);
// Every file of a snapshot's data tree with its digest, sorted by path in byte order; an absent tree is empty.
Result<std::vector<BackupFileEntry>> list_snapshot_files(const std::filesystem::path& tree);
struct HashedFile {
  std::uint64_t bytes = 0;
  std::string sha256;
};
Result<HashedFile> hash_snapshot_file(const std::filesystem::path& path);
struct DataTotals {
  std::uint64_t bytes = 0, files = 0;
  bool operator==(const DataTotals&) const = default;
};
Result<DataTotals> count_snapshot_data(const std::filesystem::path& tree);
// Refuses a tree holding a link or another mount (nothing outside can be reached), then removes it.
Status remove_snapshot_tree(const std::filesystem::path& directory, std::string_view label);

// ----- Creation and retention -----
// One of the nine cache names, compared ignoring ASCII case.
bool is_skipped_cache_name(std::string_view name);
Result<std::uint64_t> measure_profile_data(const std::filesystem::path& directory);
Result<DataTotals> copy_profile_data(const std::filesystem::path& source, const std::filesystem::path& destination);
// The caller holds the profile-operation lock and has made sure the profile is stopped.
Result<BackupRecord> create_profile_snapshot(std::string_view profile_id, std::string_view reason);
Result<std::uint64_t> prune_profile_snapshots(std::string_view profile_id, std::uint64_t keep);
// The trash's remover: every snapshot of a profile removed for good.
Result<std::uint64_t> remove_profile_snapshots(command::AppContext& app, std::string_view profile_id);
bool is_automatic_snapshot_due(const std::vector<BackupRecord>& records, std::uint32_t interval_hours, UtcTime now);
// The automatic snapshot before a launch: none when the policy has it off or none is due; a damaged catalogue
// or a failed snapshot is a message that stops the launch, a failed pruning only a warning in the audit.
Result<std::optional<BackupRecord>> create_pre_launch_snapshot(std::string_view profile_id);
Result<bool> check_pre_launch_snapshot_due(std::string_view profile_id, bool launched_before);
// The same answer for many targets from one read of the policy and one of the catalogue.
using PreLaunchDueCheck = std::function<Result<bool>(std::string_view profile_id, bool launched_before)>;
Result<PreLaunchDueCheck> pre_launch_snapshot_due_checker();
// Hooks the two into the launch core and the bulk launch preview.
void install_pre_launch_snapshots();

// The clock of snapshot times and due checks (tests move it).
void set_backup_clock_for_tests(UtcTime (*clock)());
UtcTime backup_clock_now();

// ----- Reports -----
enum class BackupAction { Create, Restore, Delete, Prune };
struct BackupReportRequest {
  BackupAction action = BackupAction::Create;
  std::string profileId;
  std::optional<std::string> backupId;
  std::optional<std::uint64_t> keep;
  std::optional<BackupRecord> record;
  std::optional<std::string> warning;
  std::vector<BackupRecord> before;
  bool restoredDataVerified = false;
};
Result<Json> build_backup_action_report(const BackupReportRequest& request);

// ----- Command bodies -----
Result<Json> create_profile_backup(command::AppContext& app, std::string_view profile_id);
Result<Json> list_profile_backups(const std::optional<std::string>& profile_id);
Result<Json> delete_profile_backup(command::AppContext& app, std::string_view id);
Result<Json> prune_profile_backup_history(command::AppContext& app, std::string_view profile_id,
                                          std::optional<std::uint64_t> keep);

}  // namespace dovevid::backups
