/*
 * Keeps the API client list as two JSON files with the same bytes, a main store and a last-good
 * copy, and repairs the pair at start-up. A save validates the list, turns it into text, checks
 * its size, then writes the main file and after it the copy. A read goes the other way: bounded
 * bytes, strict JSON, member and type checks, then the same validation. The recovery probes both
 * files, rebuilds one from the other or resets both, leaves an alert marker, and upgrades a
 * version 1 store. It has to run before ordinary loads, which report a damaged or vanished store
 * instead of repairing it.
 */
#include "api_clients/store.hpp"

#include <cerrno>
#include <unordered_set>

#include "api_access/principal.hpp"
#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/unicode_case.hpp"
#include "base/uuid.hpp"
#include "platform/files.hpp"
#include "storage/atomic_json.hpp"
#include "storage/labeled_document.hpp"

namespace dovevid::api_clients {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

// Slack for stamps ahead of the clock, inclusive: with the clock at 12:00:00, a stamp of 12:05:00
// passes and 12:05:01 is refused.
constexpr auto kFutureTolerance = std::chrono::seconds(300);

fs::path in_root(const fs::path& root, std::string_view name) { return root / std::string(name); }

Json string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// One element that is not a string refuses the whole list, so a caller gets no partial list of
// scopes or groups.
Result<std::vector<std::string>> string_list(const Json& object, std::string_view key, std::string_view message) {
  const Json* member = TRY(json_member(object, key, message));
  if (!member->is_array()) return fail(std::string(message));
  std::vector<std::string> out;
  for (const Json& item : *member) {
    if (!item.is_string()) return fail(std::string(message));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// An integer member of a fixed width; absent gives the default, null or any other type is refused.
Result<std::uint64_t> limit_member(const Json& object, std::string_view key, std::uint64_t max,
                                   std::uint64_t fallback, std::string_view message) {
  if (!object.contains(std::string(key))) return fallback;
  std::uint64_t value = TRY(json_u64(object, key, message));
  // The bound must be checked here because the callers narrow the result: without it 65596 would
  // wrap to 60 in sixteen bits and look like a normal limit.
  if (value > max) return fail(std::string(message));
  return value;
}

// The two request limits are listed apart from the other members because they may be absent, as in
// an older store. This step settles types and widths; ranges, order and uniqueness are left to
// validate_api_client_store_at, so a limit of 0 gets through here and is refused there.
Result<ApiClientRecord> record_from_json(const Json& value, std::string_view message) {
  TRY(require_known_members(value, {"id", "label", "enabled", "scopes", "allProfileGroups", "profileGroups",
                                    "tokenHash", "createdAt", "updatedAt"},
                            {"requestsPerMinute", "maxConcurrentRequests"}, message));
  ApiClientRecord record;
  record.id = TRY(json_string(value, "id", message));
  record.label = TRY(json_string(value, "label", message));
  record.enabled = TRY(json_bool(value, "enabled", message));
  record.scopes = TRY(string_list(value, "scopes", message));
  record.all_profile_groups = TRY(json_bool(value, "allProfileGroups", message));
  record.profile_groups = TRY(string_list(value, "profileGroups", message));
  record.requests_per_minute =
      static_cast<std::uint16_t>(TRY(limit_member(value, "requestsPerMinute", 0xFFFF, 60, message)));
  record.max_concurrent_requests =
      static_cast<std::uint8_t>(TRY(limit_member(value, "maxConcurrentRequests", 0xFF, 4, message)));
  record.token_hash = TRY(json_string(value, "tokenHash", message));
  record.created_at = TRY(json_string(value, "createdAt", message));
  record.updated_at = TRY(json_string(value, "updatedAt", message));
  return record;
}

// Without a clock, a well-formed time is accepted however far ahead it lies. The recovery relies
// on this.
Result<UtcTime> parse_api_client_time(std::string_view text, std::optional<UtcTime> now) {
  auto at = parse_rfc3339(text);
  if (!at) return fail("API 客户端时间字段无效");
  if (now && *at > *now + kFutureTolerance) return fail("API 客户端时间字段异常");
  return *at;
}

}  // namespace

// The member names must stay in step with record_from_json, which refuses unknown ones: a name
// changed on one side alone makes saved stores unreadable. Both limits are written even when they
// equal the defaults.
Json api_client_record_to_json(const ApiClientRecord& r) {
  Json out = Json::object();
  out["id"] = r.id;
  out["label"] = r.label;
  out["enabled"] = r.enabled;
  out["scopes"] = string_array(r.scopes);
  out["allProfileGroups"] = r.all_profile_groups;
  out["profileGroups"] = string_array(r.profile_groups);
  out["requestsPerMinute"] = r.requests_per_minute;
  out["maxConcurrentRequests"] = r.max_concurrent_requests;
  out["tokenHash"] = r.token_hash;
  out["createdAt"] = r.created_at;
  out["updatedAt"] = r.updated_at;
  return out;
}

Json api_client_store_to_json(const ApiClientStore& store) {
  Json out = Json::object();
  out["formatVersion"] = store.format_version;
  Json clients = Json::array();
  for (const auto& client : store.clients) clients.push_back(api_client_record_to_json(client));
  out["clients"] = std::move(clients);
  return out;
}

// A single bad record fails the whole store; none is skipped. The version is merely narrowed here,
// and whether it is a supported one is decided by the validation that read_file_at runs next.
Result<ApiClientStore> api_client_store_from_json(const Json& value, std::string_view message) {
  TRY(require_exact_members(value, {"formatVersion", "clients"}, message));
  ApiClientStore store;
  std::uint64_t version = TRY(json_u64(value, "formatVersion", message));
  // Checked before the cast, since 257 would otherwise narrow to 1 and pass for the older layout.
  if (version > 0xFF) return fail(std::string(message));
  store.format_version = static_cast<std::uint8_t>(version);
  const Json* clients = TRY(json_member(value, "clients", message));
  if (!clients->is_array()) return fail(std::string(message));
  for (const Json& item : *clients) store.clients.push_back(TRY(record_from_json(item, message)));
  return store;
}

Result<std::string> serialize_api_client_store(const ApiClientStore& store) {
  auto text = dump_json_pretty(api_client_store_to_json(store));
  if (!text) return fail(format_message("无法生成 API 客户端存储：{}", text.error()));
  return std::move(*text);
}

// The letter case is part of the contract: validation accepts a stored hash as 64 upper-case
// digits and compares hashes as plain text.
std::string hash_api_client_token(std::string_view secret) { return sha256_upper_hex(secret); }

Status validate_api_client_store(const ApiClientStore& store) { return validate_api_client_store_at(store, now_utc()); }

// Stops at the first broken rule and changes nothing. Lists and labels must already be in their
// normal form, because a differing stored value is refused, not corrected.
Status validate_api_client_store_at(const ApiClientStore& store, std::optional<UtcTime> now) {
  if ((store.format_version != 1 && store.format_version != 2) || store.clients.size() > kMaxClients)
    return fail("API 客户端存储版本或数量无效");
  // These sets live across the whole loop, so each client is compared with all those before it.
  std::unordered_set<std::string> ids, labels, digests;
  // Points into the store's own vector, which is const here, so it stays valid from one turn to
  // the next.
  const std::string* previous_id = nullptr;
  for (const ApiClientRecord& client : store.clients) {
    if (!parse_uuid_text(client.id) || !ids.insert(client.id).second) return fail("API 客户端 ID 无效或重复");
    // Strictly ascending text order, so an id starting with "a1" followed by one starting with
    // "0f" is refused. Code that adds a client must put it in its place before saving.
    if (previous_id && !(*previous_id < client.id)) return fail("API 客户端存储未按 ID 规范排序");
    previous_id = &client.id;
    std::string label = TRY(api_access::validate_api_label(client.label));
    // Uniqueness is judged on the lower-case form, so "Backup" and "backup" clash, while the
    // stored label keeps its own case.
    auto lowered = unicode_lower(label);
    if (label != client.label || !lowered || !labels.insert(*lowered).second)
      return fail("API 客户端名称未规范化或重复");
    // The validator hands back a list, and the stored one must equal it element by element, order
    // included.
    if (TRY(api_access::validate_api_scopes(client.scopes)) != client.scopes) return fail("API 客户端权限范围未规范化");
    if (TRY(api_access::validate_api_profile_groups(client.all_profile_groups, client.profile_groups)) !=
        client.profile_groups)
      return fail("API 客户端环境组未规范化");
    // Narrower than what the reader's integer widths let through: 120 requests and 16 concurrent
    // ones pass, 121 or 17 do not.
    if (client.requests_per_minute < 1 || client.requests_per_minute > 120 || client.max_concurrent_requests < 1 ||
        client.max_concurrent_requests > 16)
      return fail("API 客户端请求或并发上限无效");
    // Absent limits are read as 60 and 4, so a version 1 file without them passes. This also means
    // the later upgrade cannot change a client's limits.
    if (store.format_version == 1 && (client.requests_per_minute != 60 || client.max_concurrent_requests != 4))
      return fail("旧版 API 客户端存储包含不受支持的新字段值");
    if (!is_upper_hex_text(client.token_hash, 64) || !digests.insert(client.token_hash).second)
      return fail("API 客户端密钥摘要无效或重复");
    UtcTime created = TRY(parse_api_client_time(client.created_at, now));
    UtcTime updated = TRY(parse_api_client_time(client.updated_at, now));
    // Equal times are allowed, as for a client not changed since it was created.
    if (updated < created) return fail("API 客户端更新时间早于创建时间");
  }
  return ok();
}

Result<bool> api_client_path_exists(const fs::path& path) {
  return storage::document_exists(path, "无法检查 API 客户端存储：{}");
}

namespace {

// Returns the parsed store together with the exact bytes it came from. The bytes serve the
// recovery's comparison of the two files and the rollback of a failed save, where a fresh
// serialisation might differ from what was on disk.
Result<ApiClientFile> read_file_at(const fs::path& path, std::string_view label, std::optional<UtcTime> now) {
  std::string bytes = TRY(storage::read_labeled_document(path, label, kStoreFileLimit));
  std::string corrupt = format_message("{} JSON 已损坏", label);
  auto value = parse_json_strict(bytes, corrupt, StrictJsonLimits{kStoreFileLimit, 16});
  if (!value) return fail(corrupt);
  ApiClientStore store = TRY(api_client_store_from_json(*value, corrupt));
  TRY(validate_api_client_store_at(store, now));
  return ApiClientFile{std::move(store), std::move(bytes)};
}

constexpr std::string_view kStoreMissing = "API 客户端存储缺失，请重新启动应用以从恢复副本重建";

// The store, then its copy; when the copy cannot be written the store goes back to what it was (or away).
Status write_store_and_copy(const fs::path& main_path, const fs::path& copy_path, const std::string& bytes,
                            const std::optional<std::string>& previous) {
  // The main file goes first; if that fails, the copy has not been touched and still holds the
  // earlier list.
  if (auto written = storage::write_json_atomically(main_path, bytes); !written)
    return fail(format_message("无法保存 API 客户端存储：{}", written.error()));
  auto copied = storage::write_json_atomically(copy_path, bytes);
  if (copied) return ok();
  // With no previous bytes there was no main file before, so going back means removing the new
  // one. The call fails whether or not the rollback works, and the message tells which of the two
  // happened.
  bool rolled_back = previous ? storage::write_json_atomically(main_path, *previous).has_value()
                              : pf::remove_file(main_path).has_value();
  return fail(format_message(rolled_back ? "无法更新 API 客户端恢复副本：{}；主存储已回滚"
                                         : "无法更新 API 客户端恢复副本：{}；主存储回滚失败",
                             copied.error()));
}

}  // namespace

Result<ApiClientFile> read_api_client_file(const fs::path& path, std::string_view label) {
  return read_file_at(path, label, now_utc());
}

// A damaged main file is an error here even when the copy is sound. Falling back to the copy is
// left to recover_api_client_store, which also keeps the damaged file and leaves an alert.
Result<ApiClientStore> load_api_client_store(const fs::path& data_root) {
  if (!TRY(api_client_path_exists(in_root(data_root, kStoreFileName)))) {
    if (TRY(api_client_path_exists(in_root(data_root, kLastGoodFileName)))) return fail(std::string(kStoreMissing));
    return ApiClientStore{};
  }
  return TRY(read_api_client_file(in_root(data_root, kStoreFileName), kStoreLabel)).store;
}

Status save_api_client_store(const fs::path& data_root, const ApiClientStore& store) {
  // Validation, serialisation and the size check all come before the first write, so a refused
  // list leaves both files as they were.
  TRY(validate_api_client_store(store));
  std::string bytes = TRY(serialize_api_client_store(store));
  // The same limit applies when reading; a larger file could be written but not loaded again.
  if (bytes.size() > kStoreFileLimit) return fail("API 客户端存储超过大小限制");
  const fs::path main_path = in_root(data_root, kStoreFileName);
  const fs::path copy_path = in_root(data_root, kLastGoodFileName);
  std::optional<std::string> previous;
  if (TRY(api_client_path_exists(main_path))) {
    // The existing store must itself read as valid before it is replaced. A damaged one stops the
    // save, so it is not overwritten before the recovery can set it aside, and a valid one
    // supplies the rollback bytes.
    previous = TRY(read_api_client_file(main_path, kCurrentStoreLabel)).bytes;
  } else if (TRY(api_client_path_exists(copy_path))) {
    // The store vanished beside its copy: writing now would replace the copy's clients with this list.
    return fail(std::string(kStoreMissing));
  }
  return write_store_and_copy(main_path, copy_path, bytes, previous);
}

namespace {

// Absent and damaged are kept apart because a damaged file has to be moved aside as evidence,
// while an absent one leaves nothing to keep.
enum class Found { Absent, Sound, Damaged };
struct Probe {
  Found found = Found::Absent;
  // Filled when the file was found sound; otherwise it holds an empty default store that must not
  // be taken for a client list.
  ApiClientFile file;
};

// Damaged is any failure of the read; a time ahead of the clock alone does not count, so that a clock set
// back never makes the repair throw a sound store away.
Probe probe(const fs::path& path, std::string_view label, bool exists) {
  Probe out;
  if (!exists) return out;
  auto read = read_file_at(path, label, std::nullopt);
  if (!read) {
    out.found = Found::Damaged;
    return out;
  }
  out.found = Found::Sound;
  out.file = std::move(*read);
  return out;
}

// Moves a damaged file aside under the stem; false when the file is already gone.
Result<bool> preserve_damaged_file(const fs::path& root, const fs::path& file, std::string_view stem) {
  // Looked up again because the file may have gone since it was probed.
  if (!TRY(api_client_path_exists(file))) return false;
  // A fresh UUID gives each kept file its own name, and the rename refuses to replace an existing
  // one, so earlier evidence survives repeated repairs. If the rename fails, the recovery ends
  // before anything is written over the damaged file.
  fs::path target = root / (std::string(stem) + ".invalid-" + new_uuid_v4() + ".json");
  if (auto moved = pf::rename_no_replace(file, target); !moved)
    return fail(with_os_error("无法保留损坏的 API 客户端现场：{}", moved.error()));
  return true;
}

// Returns a plain bool because a failed alert must not undo or stop a finished repair. The members
// must match the exact set that read_api_client_recovery_alert demands.
bool write_recovery_alert(const fs::path& root, const ApiClientRecoveryOutcome& outcome) {
  Json marker = Json::object();
  marker["formatVersion"] = 1;
  marker["recoveredAt"] = format_rfc3339(now_utc());
  marker["recovered"] = outcome.recovered;
  marker["resetAfterDoubleDamage"] = outcome.reset_after_double_damage;
  marker["preservedEvidence"] = outcome.preserved_evidence;
  auto text = dump_json_pretty(marker);
  if (!text) return false;
  return storage::write_json_atomically(in_root(root, kRecoveryFileName), *text).has_value();
}

}  // namespace

// The main file wins whenever it is sound; the copy is used when the main one is absent or
// damaged; with neither sound the list is emptied. Then comes the alert, and last the version
// upgrade. An error at any step but the alert ends the recovery.
Result<ApiClientRecoveryOutcome> recover_api_client_store(const fs::path& root) {
  const fs::path main_path = in_root(root, kStoreFileName);
  const fs::path copy_path = in_root(root, kLastGoodFileName);
  const bool main_exists = TRY(api_client_path_exists(main_path));
  const bool copy_exists = TRY(api_client_path_exists(copy_path));
  ApiClientRecoveryOutcome out;
  // With neither file present there is nothing to repair, and no file is created.
  if (!main_exists && !copy_exists) return out;

  Probe main = probe(main_path, kStoreLabel, main_exists);
  Probe copy = probe(copy_path, kLastGoodLabel, copy_exists);
  bool alert = false;

  if (main.found == Found::Sound) {
    // Compared byte for byte, so a copy that is valid in itself but differs, even in spacing
    // alone, is treated as drifted and replaced.
    if (copy.found != Found::Sound || copy.file.bytes != main.file.bytes) {
      bool moved = false;
      // The move has to come before the write below, which would otherwise replace the very file
      // that is to be kept.
      if (copy.found != Found::Absent) moved = TRY(preserve_damaged_file(root, copy_path, "api-clients.last-good"));
      if (auto written = storage::write_json_atomically(copy_path, main.file.bytes); !written)
        return fail(format_message("无法重建 API 客户端恢复副本：{}", written.error()));
      out.last_good_rebuilt = true;
      // A copy that was just absent is rebuilt without an alert: last_good_rebuilt is set,
      // recovered stays false and no evidence is counted.
      if (moved) {
        out.preserved_evidence = 1;
        out.recovered = true;
        alert = true;
      }
    }
  } else if (copy.found == Found::Sound) {
    if (main.found == Found::Damaged && TRY(preserve_damaged_file(root, main_path, "api-clients")))
      out.preserved_evidence = 1;
    // The copy's bytes are written unchanged, so both files match again and an older layout stays
    // as it is until the upgrade below.
    if (auto written = storage::write_json_atomically(main_path, copy.file.bytes); !written)
      return fail(format_message("无法恢复 API 客户端存储：{}", written.error()));
    out.recovered = true;
    alert = true;
  } else {
    // No sound file is left: every client is revoked by an empty store, the damaged files stay as evidence.
    if (main.found == Found::Damaged && TRY(preserve_damaged_file(root, main_path, "api-clients")))
      ++out.preserved_evidence;
    if (copy.found == Found::Damaged && TRY(preserve_damaged_file(root, copy_path, "api-clients.last-good")))
      ++out.preserved_evidence;
    // The damaged files must be out of the way first: the save refuses to replace an unreadable
    // main file, or to write when a copy stands alone. Two damaged files give an evidence count of
    // 2; one damaged and one absent give 1 and still end in a reset.
    TRY(save_api_client_store(root, ApiClientStore{}));
    out.recovered = true;
    out.reset_after_double_damage = true;
    alert = true;
  }
  // Written after the repair so that the counts are final, and before the upgrade so that a failed
  // upgrade does not lose the alert. An upgrade alone raises none.
  if (alert) out.alert_written = write_recovery_alert(root, out);

  // A store of the older layout is written again in the current one before anything else reads it.
  if (TRY(api_client_path_exists(main_path))) {
    auto file = read_file_at(main_path, kStoreLabel, std::nullopt);
    if (!file) return fail(std::move(file).error());
    if (file->store.format_version == 1) {
      // Only the store is moved out; the bytes beside it are still needed below as the rollback
      // content.
      ApiClientStore upgraded = std::move(file->store);
      upgraded.format_version = 2;
      // The regular save, but judged without the clock so that a clock set back cannot stop the start-up.
      TRY(validate_api_client_store_at(upgraded, std::nullopt));
      std::string bytes = TRY(serialize_api_client_store(upgraded));
      if (bytes.size() > kStoreFileLimit) return fail("API 客户端存储超过大小限制");
      // If the copy cannot be written, the version 1 bytes are put back, so a later start-up can
      // try the upgrade again.
      TRY(write_store_and_copy(main_path, copy_path, bytes, file->bytes));
      out.migrated_from_v1 = true;
    }
  }
  return out;
}

Result<ApiClientRecoveryOutcome> recover_api_client_store_at_startup(const fs::path& data_root) {
  ApiClientRecoveryOutcome o = TRY(recover_api_client_store(data_root));
  // A start-up that found nothing to do leaves no audit event.
  if (o.preserved_evidence > 0 || o.recovered || o.last_good_rebuilt || o.reset_after_double_damage ||
      o.migrated_from_v1) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string message = format_message(
        "API 客户端恢复 {}；恢复副本重建 {}；双损坏安全撤权 {}；保留现场 {}；恢复告警 {}；v1→v2 迁移 {}", flag(o.recovered),
        flag(o.last_good_rebuilt), flag(o.reset_after_double_damage), o.preserved_evidence, flag(o.alert_written),
        flag(o.migrated_from_v1));
    // A reset is logged as unsuccessful even if its alert was written. The outcome of the audit
    // call is dropped, so a failing log does not turn the recovery into an error.
    bool success = !o.reset_after_double_damage && (o.alert_written || o.migrated_from_v1);
    (void)audit::append_audit_event("startup", "recover-api-clients", std::nullopt, success, message);
  }
  return o;
}

// False means there is no alert file, true means a well-formed one; anything unreadable or
// malformed is an error, not false. The file is left in place, so the alert shows again on the
// next call.
Result<bool> read_api_client_recovery_alert(const fs::path& data_root) {
  const fs::path path = in_root(data_root, kRecoveryFileName);
  if (!TRY(api_client_path_exists(path))) return false;
  // A link in this place is judged as itself and not by its target, and the size is known before
  // any content is read.
  auto info = pf::stat_no_follow(path);
  if (!info) return fail(with_os_error("无法读取 API 客户端恢复告警：{}", info.error()));
  constexpr std::string_view kUnsafe = "API 客户端恢复告警不是安全的普通文件";
  if (info->is_reparse_point || info->kind != pf::FileKind::Regular || info->size > kRecoveryFileLimit)
    return fail(std::string(kUnsafe));
  // Bounded a second time because the file can change between the look above and this read.
  auto read = pf::read_regular_file_bounded(path, kRecoveryFileLimit);
  if (!read) {
    // Failures without an OS error number of their own borrow one, EAGAIN for a file that changed
    // and ENOENT for one that vanished, so that they fit the same message form.
    switch (read.error().kind) {
      case pf::ReadFailureKind::Io: return fail(with_os_error("无法读取 API 客户端恢复告警：{}", read.error().error_number));
      case pf::ReadFailureKind::Changed: return fail(with_os_error("无法读取 API 客户端恢复告警：{}", EAGAIN));
      case pf::ReadFailureKind::NotFound: return fail(with_os_error("无法读取 API 客户端恢复告警：{}", ENOENT));
      default: return fail(std::string(kUnsafe));
    }
  }
  constexpr std::string_view kCorrupt = "API 客户端恢复告警已损坏";
  auto value = parse_json_strict(read->bytes, kCorrupt, StrictJsonLimits{kRecoveryFileLimit, 16});
  if (!value) return fail(std::string(kCorrupt));
  TRY(require_exact_members(*value, {"formatVersion", "recoveredAt", "recovered", "resetAfterDoubleDamage",
                                     "preservedEvidence"},
                            kCorrupt));
  std::uint64_t version = TRY(json_u64(*value, "formatVersion", kCorrupt));
  std::string recovered_at = TRY(json_string(*value, "recoveredAt", kCorrupt));
  bool recovered = TRY(json_bool(*value, "recovered", kCorrupt));
  bool reset = TRY(json_bool(*value, "resetAfterDoubleDamage", kCorrupt));
  std::uint64_t evidence = TRY(json_u64(*value, "preservedEvidence", kCorrupt));
  if (version > 0xFF) return fail(std::string(kCorrupt));
  // Evidence cannot exceed 2, one main file and one copy. An alert that reports neither a recovery
  // nor a reset is refused as meaningless.
  if (version != 1 || !parse_rfc3339(recovered_at) || evidence > 2 || (!recovered && !reset))
    return fail("API 客户端恢复告警字段无效");
  return true;
}

}  // namespace dovevid::api_clients
