/*
 * Stores the API access policy as two identical JSON files, the policy and its last good copy, and
 * repairs one from the other. A save validates, writes the policy first and the copy second, and
 * rolls the policy back if the copy fails. The start-up repair relies on that order to tell which
 * file is newer. Reads go through one strict path of size limit, JSON parsing, known members and
 * ranges. When a policy is restored from the copy, an alert file is written that stays until it is
 * acknowledged.
 */
#include "api_access/policy.hpp"

#include <cerrno>
#include <chrono>

#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/uuid.hpp"
#include "platform/files.hpp"
#include "storage/atomic_json.hpp"
#include "storage/labeled_document.hpp"

namespace dovevid::api_access {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

// Allows for small clock differences: at 12:00:00 a policy dated 12:05:00 still passes, one dated
// 12:05:01 does not.
constexpr auto kFutureTolerance = std::chrono::seconds(300);

fs::path in_root(const fs::path& root, std::string_view name) { return root / std::string(name); }

// True only for ENOENT. A path that cannot be examined for another reason counts as present, so
// the caller goes on to read it and reports the error instead of treating it as missing.
bool is_absent(const fs::path& path) {
  auto info = pf::stat_no_follow(path);
  return !info && info.error() == ENOENT;
}

// The limit is tested on the full 64-bit value, before the caller narrows it. With max 0xFF a
// stored 300 fails here; cast straight to 8 bits it would turn into 44.
Result<std::uint64_t> bounded(const Json& object, std::string_view key, std::uint64_t max, std::string_view message) {
  std::uint64_t value = TRY(json_u64(object, key, message));
  if (value > max) return fail(std::string(message));
  return value;
}

// `now` none: every rule but the one about times ahead of the clock (the start-up repair's view, which must
// not throw away a file whose only fault is a clock that was set back).
Status validate_at(const ApiAccessPolicy& policy, std::optional<UtcTime> now) {
  if (policy.format_version != 1 || policy.max_active_sessions < 1 || policy.max_active_sessions > 20 ||
      policy.max_session_minutes < 5 || policy.max_session_minutes > 120)
    return fail(std::string(kPolicyFieldsInvalid));
  // A missing time is valid; a time that is present must parse, even when no clock is given.
  if (policy.updated_at) {
    auto at = parse_rfc3339(*policy.updated_at);
    if (!at) return fail("本地 API 访问策略更新时间无效");
    if (now && *at > *now + kFutureTolerance) return fail("本地 API 访问策略更新时间异常");
  }
  return ok();
}

// The single path from file to checked policy. The raw bytes are returned with the parsed policy
// because the repair compares and copies files byte for byte, and a save rolls back to the exact
// earlier text.
Result<ApiAccessPolicyFile> read_policy_at(const fs::path& path, std::string_view label,
                                           std::optional<UtcTime> now) {
  std::string bytes = TRY(storage::read_labeled_document(path, label, kPolicyFileLimit));
  std::string corrupt = format_message("{} JSON 已损坏", label);
  auto value = parse_json_strict(bytes, corrupt, StrictJsonLimits{kPolicyFileLimit, 16});
  if (!value) return fail(corrupt);
  ApiAccessPolicy policy = TRY(api_access_policy_from_json(*value, corrupt));
  TRY(validate_at(policy, now));
  return ApiAccessPolicyFile{std::move(policy), std::move(bytes)};
}

}  // namespace

Json api_access_policy_to_json(const ApiAccessPolicy& policy) {
  Json out = Json::object();
  out["formatVersion"] = policy.format_version;
  out["enabled"] = policy.enabled;
  out["allowLegacyToken"] = policy.allow_legacy_token;
  out["maxActiveSessions"] = policy.max_active_sessions;
  out["maxSessionMinutes"] = policy.max_session_minutes;
  out["updatedAt"] = policy.updated_at ? Json(*policy.updated_at) : Json(nullptr);
  return out;
}

// Checks structure and integer width only. A maxActiveSessions of 200 gets through here and is
// refused later by validate_at, so callers need both steps.
Result<ApiAccessPolicy> api_access_policy_from_json(const Json& value, std::string_view message) {
  // An unknown member is an error, so a misspelt setting cannot be ignored unnoticed. Only
  // updatedAt may be left out.
  TRY(require_known_members(value, {"formatVersion", "enabled", "allowLegacyToken", "maxActiveSessions",
                                    "maxSessionMinutes"},
                            {"updatedAt"}, message));
  ApiAccessPolicy policy;
  policy.format_version = static_cast<std::uint8_t>(TRY(bounded(value, "formatVersion", 0xFF, message)));
  policy.enabled = TRY(json_bool(value, "enabled", message));
  policy.allow_legacy_token = TRY(json_bool(value, "allowLegacyToken", message));
  policy.max_active_sessions = static_cast<std::uint8_t>(TRY(bounded(value, "maxActiveSessions", 0xFF, message)));
  policy.max_session_minutes =
      static_cast<std::uint16_t>(TRY(bounded(value, "maxSessionMinutes", 0xFFFF, message)));
  policy.updated_at = TRY(json_optional_string(value, "updatedAt", message));
  return policy;
}

Status validate_api_access_policy(const ApiAccessPolicy& policy, UtcTime now) { return validate_at(policy, now); }

Result<ApiAccessPolicyFile> read_api_access_policy_file(const fs::path& path, std::string_view label) {
  return read_policy_at(path, label, now_utc());
}

// Returns the default policy only when neither file exists. It never falls back to the copy or
// repairs anything; that is left to recover_api_access_policy.
Result<ApiAccessPolicy> load_api_access_policy(const fs::path& workspace_root) {
  const fs::path policy_path = in_root(workspace_root, kPolicyFileName);
  auto info = pf::stat_no_follow(policy_path);
  if (!info && info.error() == ENOENT) {
    // A copy without a policy means the policy was lost, not that none was ever saved. Defaults
    // here would silently replace the saved settings, so the load fails.
    if (is_absent(in_root(workspace_root, kPolicyLastGoodFileName))) return ApiAccessPolicy{};
    return fail(format_message("无法读取{}元数据：{}", kPolicyLabel, os_error_text(ENOENT)));
  }
  return TRY(read_api_access_policy_file(policy_path, kPolicyLabel)).policy;
}

// Either both files end up with the new text or an error is returned. The message for a failed
// copy tells whether the policy was rolled back.
Status save_api_access_policy(const fs::path& workspace_root, const ApiAccessPolicy& policy) {
  TRY(validate_api_access_policy(policy, now_utc()));
  auto text = dump_json_pretty(api_access_policy_to_json(policy));
  if (!text) return fail(format_message("无法生成本地 API 访问策略：{}", text.error()));
  // The same limit applies when reading, so a file that could not be loaded again is never
  // written.
  if (text->size() > kPolicyFileLimit) return fail("本地 API 访问策略超过大小限制");

  const fs::path policy_path = in_root(workspace_root, kPolicyFileName);
  std::optional<std::string> previous;
  // Kept for the rollback below. A current policy that cannot be read or validated stops the save
  // before anything is written.
  if (!is_absent(policy_path)) previous = TRY(read_api_access_policy_file(policy_path, kCurrentPolicyLabel)).bytes;
  // The policy must be written before the copy: after an interruption between the two writes, the
  // repair takes the policy as the newer one.
  if (auto written = storage::write_json_atomically(policy_path, *text); !written)
    return fail(format_message("无法保存本地 API 访问策略：{}", written.error()));
  auto copied = storage::write_json_atomically(in_root(workspace_root, kPolicyLastGoodFileName), *text);
  if (copied) return ok();
  // With no earlier file, rolling back means removing the new one, so that the next load sees the
  // state before the save.
  bool rolled_back = previous ? storage::write_json_atomically(policy_path, *previous).has_value()
                              : pf::remove_file(policy_path).has_value();
  return fail(format_message(rolled_back ? "无法更新本地 API 策略恢复副本：{}；主策略已回滚"
                                         : "无法更新本地 API 策略恢复副本：{}；主策略回滚失败",
                             copied.error()));
}

namespace {

enum class Found { Absent, Sound, Unsound };
// The result of examining one file: `file` is filled only for Sound and `message` only for
// Unsound.
struct Probe {
  Found found = Found::Absent;
  ApiAccessPolicyFile file;
  std::string message;
  bool ahead_of_clock = false;  // sound but for a time ahead of the clock
};

Probe probe(const fs::path& path, std::string_view label, UtcTime now) {
  Probe out;
  if (is_absent(path)) return out;
  // Read without the clock first, so a file dated too far ahead is still Sound and is neither
  // moved aside nor overwritten as damaged.
  auto lenient = read_policy_at(path, label, std::nullopt);
  if (!lenient) {
    out.found = Found::Unsound;
    out.message = std::move(lenient).error();
    return out;
  }
  out.found = Found::Sound;
  // All other rules have just passed, so only the time rule can fail here. A policy dated tomorrow
  // gives Sound with this flag set; load_api_access_policy goes on refusing it until the clock is
  // within 300 seconds of its date.
  out.ahead_of_clock = !validate_at(lenient->policy, now).has_value();
  out.file = std::move(*lenient);
  return out;
}

// Returns false on failure instead of an error, because the policy has already been restored by
// then and the caller only records that the alert is missing.
bool write_recovery_alert(const fs::path& root, bool corrupt_file_preserved, std::string_view restored) {
  Json marker = Json::object();
  marker["formatVersion"] = 1;
  marker["recoveredAt"] = format_rfc3339(now_utc());
  marker["corruptFilePreserved"] = corrupt_file_preserved;
  // Hash of the exact bytes put back; read_api_access_recovery_alert later checks its form of 64
  // hex digits.
  marker["backupSha256"] = sha256_upper_hex(restored);
  auto text = dump_json_pretty(marker);
  if (!text) return false;
  return storage::write_json_atomically(in_root(root, kPolicyRecoveryFileName), *text).has_value();
}

// Gives a name such as api-access-policy.invalid-UUID.json. The fresh UUID, together with renames
// that do not replace, keeps earlier preserved files from being overwritten.
fs::path aside(const fs::path& root, std::string_view stem) {
  return root / (std::string(stem) + ".invalid-" + new_uuid_v4() + ".json");
}

}  // namespace

// Examines both files before changing either, then acts on the pair. A sound policy always wins
// and the copy is brought in line; a missing or damaged policy is rebuilt from a sound copy;
// without a sound file there is an error, unless both are absent, which is simply the state before
// the first save.
Result<ApiAccessPolicyRecovery> recover_api_access_policy(const fs::path& root, UtcTime now) {
  const fs::path policy_path = in_root(root, kPolicyFileName);
  const fs::path copy_path = in_root(root, kPolicyLastGoodFileName);
  Probe policy = probe(policy_path, kPolicyLabel, now);
  Probe copy = probe(copy_path, kPolicyLastGoodLabel, now);
  ApiAccessPolicyRecovery out;
  // Set before the branches, so every successful return carries it, including those that change
  // nothing.
  out.deferred_for_clock = policy.ahead_of_clock || copy.ahead_of_clock;

  if (policy.found == Found::Absent) {
    if (copy.found == Found::Absent) return out;
    // The policy is gone and the copy is unusable; failing leaves the damaged copy in place.
    if (copy.found == Found::Unsound) return fail(copy.message);
    // Copies the bytes unchanged, so the next start finds both files equal and does nothing.
    if (auto written = storage::write_json_atomically(policy_path, copy.file.bytes); !written)
      return fail(format_message("无法重建缺失的本地 API 访问策略：{}", written.error()));
    out.restored_from_last_good = true;
    // False because the policy was missing, so there was no damaged file to keep.
    out.recovery_alert_recorded = write_recovery_alert(root, false, copy.file.bytes);
    return out;
  }

  if (policy.found == Found::Sound) {
    // Both sound and equal: nothing to do. Both sound but different means a save stopped between its two
    // writes; the policy is always written first, so it is the newer one and the copy follows it. Leaving the
    // older copy would let a later repair bring back an older, possibly more open policy.
    if (copy.found == Found::Sound && copy.file.bytes == policy.file.bytes) return out;
    // Only a damaged copy is moved aside. An absent or older one goes straight to the write below.
    if (copy.found == Found::Unsound) {
      if (auto moved = pf::rename_no_replace(copy_path, aside(root, "api-access-policy.last-good")); !moved)
        return fail(with_os_error("无法保留损坏的本地 API 策略恢复副本：{}", moved.error()));
    }
    if (auto written = storage::write_json_atomically(copy_path, policy.file.bytes); !written)
      return fail(format_message("无法初始化本地 API 策略恢复副本：{}", written.error()));
    out.last_good_initialized = true;
    return out;
  }

  // A damaged policy file.
  if (copy.found != Found::Sound) {
    std::string copy_message =
        copy.found == Found::Absent ? format_message("无法读取{}元数据：{}", kPolicyLastGoodLabel, os_error_text(ENOENT))
                                    : copy.message;
    return fail(format_message("{}；{}", policy.message, copy_message));
  }
  const fs::path preserved = aside(root, "api-access-policy");
  // The damaged file is moved away before the restore, since writing first would destroy it. If
  // the move fails, nothing has changed yet.
  if (auto moved = pf::rename_no_replace(policy_path, preserved); !moved)
    return fail(with_os_error("无法保留损坏的本地 API 访问策略：{}", moved.error()));
  // On failure the damaged file is put back under its old name as far as possible, and the error
  // reported is that of the write.
  if (auto written = storage::write_json_atomically(policy_path, copy.file.bytes); !written) {
    (void)pf::rename_no_replace(preserved, policy_path);
    return fail(format_message("无法恢复本地 API 访问策略：{}", written.error()));
  }
  out.restored_from_last_good = true;
  out.damaged_file_preserved = true;
  out.recovery_alert_recorded = write_recovery_alert(root, true, copy.file.bytes);
  return out;
}

// Runs the repair with the current time and writes an audit event only if a file was changed. A
// policy merely dated ahead of the clock is returned in the outcome without an event.
Result<ApiAccessPolicyRecovery> recover_api_access_policy_at_startup(const fs::path& workspace_root) {
  ApiAccessPolicyRecovery outcome = TRY(recover_api_access_policy(workspace_root, now_utc()));
  if (outcome.restored_from_last_good || outcome.last_good_initialized || outcome.damaged_file_preserved) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string message =
        format_message("自动恢复本地 API 访问策略 {}；初始化恢复副本 {}；保留损坏原件 {}；恢复告警已记录 {}",
                       flag(outcome.restored_from_last_good), flag(outcome.last_good_initialized),
                       flag(outcome.damaged_file_preserved), flag(outcome.recovery_alert_recorded));
    // A restore counts as a success only if its alert was written too. Filling in the copy alone
    // raises no alert and so always counts as one.
    bool success = outcome.restored_from_last_good ? outcome.recovery_alert_recorded : true;
    (void)audit::append_audit_event("startup", "recover-api-access-policy", std::nullopt, success, message);
  }
  return outcome;
}

// False means there is no alert file, true that a well-formed one exists. Anything else is an
// error, so a damaged alert is not mistaken for no alert.
Result<bool> read_api_access_recovery_alert(const fs::path& workspace_root) {
  const fs::path path = in_root(workspace_root, kPolicyRecoveryFileName);
  auto info = pf::stat_no_follow(path);
  if (!info) {
    if (info.error() == ENOENT) return false;
    return fail(with_os_error("无法读取本地 API 策略恢复告警：{}", info.error()));
  }
  constexpr std::string_view kUnsafe = "本地 API 策略恢复告警不是安全的普通文件";
  // Links, special files and oversized files are refused from the metadata alone, before the
  // content is opened.
  if (info->is_reparse_point || info->kind != pf::FileKind::Regular || info->size > kPolicyRecoveryFileLimit)
    return fail(std::string(kUnsafe));
  auto read = pf::read_regular_file_bounded(path, kPolicyRecoveryFileLimit);
  // The file can still change or vanish after the check above. That is reported as an error,
  // EAGAIN for a change and ENOENT for a removal, and not as "no alert", because the file was
  // there a moment ago.
  if (!read) {
    if (read.error().kind == pf::ReadFailureKind::Io)
      return fail(with_os_error("无法读取本地 API 策略恢复告警：{}", read.error().error_number));
    if (read.error().kind == pf::ReadFailureKind::Changed)
      return fail(with_os_error("无法读取本地 API 策略恢复告警：{}", EAGAIN));
    if (read.error().kind == pf::ReadFailureKind::NotFound)
      return fail(with_os_error("无法读取本地 API 策略恢复告警：{}", ENOENT));
    return fail(std::string(kUnsafe));
  }
  constexpr std::string_view kCorrupt = "本地 API 策略恢复告警已损坏";
  auto value = parse_json_strict(read->bytes, kCorrupt, StrictJsonLimits{kPolicyRecoveryFileLimit, 16});
  if (!value) return fail(std::string(kCorrupt));
  // No member may be missing or added: the set must be exactly what write_recovery_alert writes.
  TRY(require_exact_members(*value, {"formatVersion", "recoveredAt", "corruptFilePreserved", "backupSha256"},
                            kCorrupt));
  std::uint64_t version = TRY(bounded(*value, "formatVersion", 0xFF, kCorrupt));
  std::string recovered_at = TRY(json_string(*value, "recoveredAt", kCorrupt));
  (void)TRY(json_bool(*value, "corruptFilePreserved", kCorrupt));
  std::string backup = TRY(json_string(*value, "backupSha256", kCorrupt));
  // Only the form is checked; the hash is not compared with either policy file, so the alert stays
  // valid after the policy is changed.
  if (version != 1 || !parse_rfc3339(recovered_at) || !is_hex_text(backup, 64))
    return fail("本地 API 策略恢复告警字段无效");
  return true;
}

}  // namespace dovevid::api_access
