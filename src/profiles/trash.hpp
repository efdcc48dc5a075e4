#pragma once
// The trash of the account workspace: trash/<record id>/trash.json (the profile as it stood when it was
// deleted) and trash/<record id>/data (its former data folder, moved there by one rename). Readers of one
// record, the catalog that lists all of them, the inventory that the credential clean-up uses, the purge plan
// and the removal of a record. Every walk works on descriptors and never follows a link.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "profiles/profile_record.hpp"

namespace dovevid::profiles {

inline constexpr std::string_view kTrashDirName = "trash";
inline constexpr std::string_view kTrashManifestFileName = "trash.json";
inline constexpr std::string_view kTrashDataDirName = "data";
inline constexpr std::uint64_t kTrashManifestByteLimit = 262144;
inline constexpr std::size_t kTrashEntryLimit = 10000;
inline constexpr std::size_t kTrashPurgeBatchLimit = 500;

struct TrashManifest {
  std::string id;
  BrowserProfile profile;
  std::string deletedAt;
};
const record::TypeRef& trash_manifest_type();
Result<TrashManifest> parse_trash_manifest(std::string_view text);
Result<std::string> write_trash_manifest(const TrashManifest& manifest);

// One catalog row.
struct TrashRecord {
  std::string id;
  std::string profileId;
  std::string profileName;
  std::string group;
  std::vector<std::string> tags;
  std::string deletedAt;
  std::uint64_t sizeBytes = 0;
  friend bool operator==(const TrashRecord&, const TrashRecord&) = default;
};
Json to_json(const TrashRecord& record);
Json to_json(const std::vector<TrashRecord>& records);

struct OpenedTrashRecord {
  TrashManifest manifest;
  std::filesystem::path dir;  // the real path of the record's folder
};

Result<std::filesystem::path> ensure_trash_dir(const std::filesystem::path& workspace);
Result<OpenedTrashRecord> read_trash_record(const std::filesystem::path& workspace, std::string_view record_id);
// The byte total of a record's data; what Chromium leaves in a data folder (browser::is_exempt_profile_entry) is
// skipped and weighs nothing, and any other link refuses the measurement.
Result<std::uint64_t> measure_trash_data(const std::filesystem::path& data_dir);
Result<TrashRecord> summarize_trash_record(const TrashManifest& manifest, const std::filesystem::path& data_dir);
// All readable records, newest first (ties by record id). An entry that is no readable record is left out;
// more than 10,000 entries or two records of one profile id refuse the whole catalog.
Result<std::vector<TrashRecord>> load_trash_catalog(const std::filesystem::path& workspace);
void sort_trash_catalog(std::vector<TrashRecord>& records);
// The profile of every record, for the credential owners; no size walk, no order.
Result<std::vector<BrowserProfile>> scan_trash_records(const std::filesystem::path& workspace);
Result<std::uint64_t> count_trash_records(const std::filesystem::path& workspace);

// The entry names of an open folder in ascending byte order (listings come in no order on Linux).
std::expected<std::vector<std::string>, int> list_sorted_names(int dir_fd);
// Removes a record's folder: its data first and trash.json last, so that a removal cut short never leaves a
// record without its manifest. What Chromium leaves in the data is removed without being followed, any other
// link is refused, and no mount is crossed. The system error on failure.
std::expected<void, int> remove_trash_record_dir(const std::filesystem::path& record_dir);
// read_trash_record again, then the removal ("无法永久删除回收站数据：…").
Result<TrashManifest> delete_trash_record(const std::filesystem::path& workspace, std::string_view record_id);

// ----- Purge plan -----
struct TrashPurgePreview {
  std::string generatedAt;
  std::uint32_t retentionDays = 0;
  std::uint64_t deletedProfileTotal = 0;
  std::uint64_t eligibleTotal = 0;
  std::uint64_t remainingAfterBatch = 0;
  std::uint64_t totalBytes = 0;
  std::vector<TrashRecord> records;  // the batch, oldest first
  std::string authorizationDigest;
};
Result<TrashPurgePreview> plan_trash_purge(const std::vector<TrashRecord>& catalog, std::uint32_t retention_days,
                                           UtcTime now);
Json to_json(const TrashPurgePreview& preview);

// ----- Credential owners -----
// The active profiles followed by the trashed ones; an id held twice refuses every credential operation.
Result<std::vector<BrowserProfile>> collect_credential_owner_profiles(const std::filesystem::path& dir,
                                                                      std::vector<BrowserProfile> active);
struct ProfileProxyCredentialHealth {
  std::uint64_t required = 0, readable = 0, missing = 0, unreadable = 0;
  bool operator==(const ProfileProxyCredentialHealth&) const = default;
};
Result<ProfileProxyCredentialHealth> profile_proxy_credential_health(const std::filesystem::path& dir);
// The same over a stored document's bytes (none: only the trash is examined).
Result<ProfileProxyCredentialHealth> profile_proxy_credential_health_for_document(
    const std::filesystem::path& dir, const std::optional<std::string>& document);

}  // namespace dovevid::profiles
