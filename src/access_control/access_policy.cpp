/*
 * Reads, checks, saves and repairs the access policy, which is kept twice in the workspace: the
 * policy itself and a last-good copy with the same bytes. Reading goes from a bounded file read
 * through strict JSON parsing to the field checks, and hands back the raw bytes beside the parsed
 * policy so that they can be compared or written again unchanged. Saving writes the policy before
 * the copy, and the repair relies on that order to tell which of two sound files is newer. A
 * restored policy leaves an alert file behind, which is read back here too.
 */
#include "access_control/access_policy.hpp"

#include <cerrno>
#include <chrono>

#include "access_control/administrator_verifier.hpp"
#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "platform/files.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::access_control {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

// How far an update time may lie ahead of the clock: at 12:00:00 a stamp of 12:05:00 passes and
// 12:05:01 is refused.
constexpr auto kFutureTolerance = std::chrono::seconds(300);

// Judges the entry itself, since the callers stat without following links; what a link points to
// plays no part.
bool is_unsafe_kind(const pf::FileInfo& info) {
  return info.is_reparse_point || info.kind != pf::FileKind::Regular;
}

// One wording for the check before opening and for the bounded read, so both report the same fault
// alike.
std::string unsafe_file_message(std::string_view label) {
  return format_message("{}不是安全的普通文件或已超过大小限制", label);
}

// A bounded read that failed, in the words of the policy's messages. A file that changed under the reader
// has no error number of its own; it is reported like a busy file, which a later read may get past.
std::string read_failure_message(std::string_view label, const pf::ReadFailure& failure) {
  switch (failure.kind) {
    case pf::ReadFailureKind::NotRegular:
    case pf::ReadFailureKind::Link:
    case pf::ReadFailureKind::TooLarge:
      return unsafe_file_message(label);
    case pf::ReadFailureKind::NotFound:
      return format_message("无法读取{}：{}", label, os_error_text(ENOENT));
    case pf::ReadFailureKind::Changed:
      return format_message("无法读取{}：{}", label, os_error_text(EAGAIN));
    case pf::ReadFailureKind::Io:
      // Only this kind carries an error number of its own, used below.
      break;
  }
  return format_message("无法读取{}：{}", label, os_error_text(failure.error_number));
}

// The record's members; the three numbers and texts must fit their fields exactly.
Result<std::uint64_t> bounded_u64(const Json& object, std::string_view key, std::uint64_t max,
                                  std::string_view message) {
  // Callers narrow the result to 8 or 16 bits. Without the bound a format version of 257 would
  // turn into 1 and pass as supported.
  std::uint64_t value = TRY(json_u64(object, key, message));
  if (value > max) return fail(std::string(message));
  return value;
}

fs::path in_root(const fs::path& root, std::string_view name) { return root / std::string(name); }

// A new UUID for each call keeps an earlier damaged file from being in the way of the next one.
fs::path moved_aside_path(const fs::path& root, std::string_view stem) {
  return root / (std::string(stem) + ".invalid-" + new_uuid_v4() + ".json");
}

// Any other stat error, such as a denied permission, answers false, so callers treat the file as
// present.
bool is_absent(const fs::path& path) {
  auto info = pf::stat_no_follow(path);
  return !info && info.error() == ENOENT;
}

}  // namespace

AccessPolicy default_access_policy() { return AccessPolicy{}; }

Json access_policy_to_json(const AccessPolicy& policy) {
  Json out = Json::object();
  out["formatVersion"] = policy.format_version;
  out["enabled"] = policy.enabled;
  out["defaultRole"] = policy.default_role;
  out["sessionTimeoutMinutes"] = policy.session_timeout_minutes;
  // Written as null when unset, so the member is there in every file.
  out["updatedAt"] = policy.updated_at ? Json(*policy.updated_at) : Json(nullptr);
  return out;
}

Json access_policy_input_to_json(const AccessPolicyInput& input) {
  Json out = Json::object();
  out["enabled"] = input.enabled;
  out["defaultRole"] = input.default_role;
  out["sessionTimeoutMinutes"] = input.session_timeout_minutes;
  return out;
}

// Checks the shape only: known members, types and field widths. A timeout of 0 gets through here
// and is refused by validate_policy_fields. An unknown member is refused and not ignored, and each
// failure carries the caller's message.
Result<AccessPolicy> access_policy_from_json(const Json& value, std::string_view message) {
  if (!value.is_object() ||
      !has_only_members(value, {"formatVersion", "enabled", "defaultRole", "sessionTimeoutMinutes", "updatedAt"}))
    return fail(std::string(message));
  AccessPolicy policy;
  policy.format_version = static_cast<std::uint8_t>(TRY(bounded_u64(value, "formatVersion", 0xFF, message)));
  policy.enabled = TRY(json_bool(value, "enabled", message));
  policy.default_role = TRY(json_string(value, "defaultRole", message));
  policy.session_timeout_minutes =
      static_cast<std::uint16_t>(TRY(bounded_u64(value, "sessionTimeoutMinutes", 0xFFFF, message)));
  policy.updated_at = TRY(json_optional_string(value, "updatedAt", message));
  return policy;
}

// The format version and the update time are not the caller's to set; an input that names either
// is refused.
Result<AccessPolicyInput> access_policy_input_from_json(const Json& value, std::string_view message) {
  if (!value.is_object() || !has_only_members(value, {"enabled", "defaultRole", "sessionTimeoutMinutes"}))
    return fail(std::string(message));
  AccessPolicyInput input;
  input.enabled = TRY(json_bool(value, "enabled", message));
  input.default_role = TRY(json_string(value, "defaultRole", message));
  input.session_timeout_minutes =
      static_cast<std::uint16_t>(TRY(bounded_u64(value, "sessionTimeoutMinutes", 0xFFFF, message)));
  return input;
}

namespace {

// `future_is_fault` false: a time ahead of the clock is let through (the start-up repair's view, see probe).
Status validate_policy_fields(const AccessPolicy& policy, bool future_is_fault) {
  if (policy.format_version != 1) return fail("访问控制策略版本不受支持");
  // The administrator cannot be the default role: the gate would then grant everything without an
  // unlock.
  if (policy.default_role != "operator" && policy.default_role != "auditor")
    return fail("默认角色必须是 operator 或 auditor");
  // Both ends are allowed, so 5 and 480 pass while 4 and 481 do not.
  if (policy.session_timeout_minutes < 5 || policy.session_timeout_minutes > 480)
    return fail("管理员会话超时必须在 5—480 分钟之间");
  // A policy without an update time is valid; one that is present has to parse even when a future
  // time is let through.
  if (policy.updated_at) {
    auto at = parse_rfc3339(*policy.updated_at);
    if (!at) return fail("访问控制策略更新时间无效");
    if (future_is_fault && *at > now_utc() + kFutureTolerance) return fail("访问控制策略更新时间异常");
  }
  return ok();
}

// Declared ahead because read_access_policy_file calls it before its definition.
Result<AccessPolicyFile> read_policy_file(const fs::path& path, std::string_view label, bool future_is_fault);

}  // namespace

Status validate_access_policy(const AccessPolicy& policy) { return validate_policy_fields(policy, true); }

Result<AccessPolicyInput> validate_access_policy_input(const AccessPolicyInput& input) {
  // The fields an input lacks keep their defaults, so the input passes through the same checks as
  // a stored policy.
  AccessPolicy as_policy;
  as_policy.enabled = input.enabled;
  as_policy.default_role = input.default_role;
  as_policy.session_timeout_minutes = input.session_timeout_minutes;
  TRY(validate_access_policy(as_policy));
  return input;
}

Result<std::string> serialize_access_policy(const AccessPolicy& policy) {
  auto text = dump_json_pretty(access_policy_to_json(policy));
  if (!text) return fail(format_message("无法生成访问控制策略：{}", text.error()));
  return std::move(*text);
}

// The strict view: a time too far ahead is a fault. The repair reads through probe, which lets it
// pass.
Result<AccessPolicyFile> read_access_policy_file(const fs::path& path, std::string_view label) {
  return read_policy_file(path, label, true);
}

namespace {

// Gives the parsed policy together with the exact bytes it came from. The repair compares and
// copies those bytes, and a save keeps them for its rollback, so nothing depends on writing the
// JSON out the same way again.
Result<AccessPolicyFile> read_policy_file(const fs::path& path, std::string_view label, bool future_is_fault) {
  auto info = pf::stat_no_follow(path);
  if (!info) return fail(format_message("无法读取{}元数据：{}", label, os_error_text(info.error())));
  // Refuses by metadata before opening. The bounded read below has its own checks, as the file may
  // change between the two calls.
  if (is_unsafe_kind(*info) || info->size > kPolicyFileLimit) return fail(unsafe_file_message(label));
  auto read = pf::read_regular_file_bounded(path, kPolicyFileLimit);
  if (!read) return fail(read_failure_message(label, read.error()));
  std::string corrupt = format_message("{} JSON 已损坏", label);
  auto value = parse_json_strict(read->bytes, corrupt, StrictJsonLimits{kPolicyFileLimit, 16});
  if (!value) return fail(corrupt);
  AccessPolicy policy = TRY(access_policy_from_json(*value, corrupt));
  // Faults of content keep their own messages from here on; only faults of form are reported as
  // damaged JSON.
  TRY(validate_policy_fields(policy, future_is_fault));
  return AccessPolicyFile{std::move(policy), std::move(read->bytes)};
}

}  // namespace

Result<AccessPolicy> read_access_policy(const fs::path& workspace_root) {
  const fs::path policy_path = in_root(workspace_root, kPolicyFileName);
  auto info = pf::stat_no_follow(policy_path);
  // Other stat errors fall through to the reader below, which meets them again and words the
  // message.
  if (!info && info.error() == ENOENT) {
    // Only a workspace that never had a policy falls back to "off". A policy that disappeared while its
    // last-good copy is still there was damaged, and must not switch access control off by its absence.
    if (is_absent(in_root(workspace_root, kLastGoodFileName))) return default_access_policy();
    return fail(format_message("无法读取{}元数据：{}", kPolicyLabel, os_error_text(ENOENT)));
  }
  auto file = TRY(read_access_policy_file(policy_path, kPolicyLabel));
  return std::move(file.policy);
}

// Writes the policy, then the copy, and undoes the first write if the second fails. Success
// therefore means that both files hold the same bytes.
Status save_access_policy(const fs::path& workspace_root, const AccessPolicy& policy) {
  TRY(validate_access_policy(policy));
  std::string bytes = TRY(serialize_access_policy(policy));
  // The readers refuse a larger file, so writing one would lock the workspace out of its own
  // policy.
  if (bytes.size() > kPolicyFileLimit) return fail("访问控制策略超过大小限制");

  const fs::path policy_path = in_root(workspace_root, kPolicyFileName);
  const fs::path copy_path = in_root(workspace_root, kLastGoodFileName);
  // Held for a rollback. Only a policy that does not exist at all counts as "no previous file"; one that
  // cannot be examined is never overwritten blindly.
  std::optional<std::string> previous;
  // The current policy has to pass the strict reader before anything is written. A damaged one, or
  // one stamped too far ahead of the clock, ends the save here with both files untouched.
  if (!is_absent(policy_path)) previous = TRY(read_access_policy_file(policy_path, kCurrentPolicyLabel)).bytes;

  // A failure here returns before the copy is touched, so no rollback is needed.
  if (auto written = storage::write_json_atomically(policy_path, bytes); !written)
    return fail(format_message("无法保存访问控制策略：{}", written.error()));
  auto copied = storage::write_json_atomically(copy_path, bytes);
  if (copied) return ok();

  // Without a previous policy the rollback removes the new file. Either way the save reports
  // failure; the two messages tell whether the old state is back.
  bool rolled_back = previous ? storage::write_json_atomically(policy_path, *previous).has_value()
                              : pf::remove_file(policy_path).has_value();
  if (rolled_back) return fail(format_message("无法更新访问控制恢复副本：{}；主策略已回滚", copied.error()));
  return fail(format_message("无法更新访问控制恢复副本：{}；主策略回滚失败，已拒绝继续", copied.error()));
}

Status write_access_recovery_marker(const fs::path& workspace_root, bool corrupt_file_preserved,
                                   std::string_view restored_bytes) {
  // The member set has to match what read_access_recovery_alert demands exactly; a member added
  // here alone would make the alert unreadable.
  Json marker = Json::object();
  marker["version"] = 1;
  marker["recoveredAt"] = format_rfc3339(now_utc());
  marker["corruptFilePreserved"] = corrupt_file_preserved;
  // Taken over the bytes that were restored, as 64 hex digits, the length the reader checks for.
  marker["backupSha256"] = sha256_upper_hex(restored_bytes);
  auto text = dump_json_pretty(marker);
  if (!text) return fail(format_message("无法生成访问控制恢复告警：{}", text.error()));
  if (auto written = storage::write_json_atomically(in_root(workspace_root, kRecoveryAlertFileName), *text);
      !written)
    return fail(format_message("无法保存访问控制恢复告警：{}", written.error()));
  return ok();
}

namespace {

enum class Found { Absent, Sound, Unsound };
// The file is filled only when the probe is sound, the message only when it is not.
struct Probe {
  Found found = Found::Absent;
  AccessPolicyFile file;
  std::string message;
};

// "Absent" strictly means that the name does not exist; a file whose metadata cannot be read for another
// reason is present and not sound, so that the repair never builds over something it cannot see. A file whose
// only fault is a time ahead of the clock is sound here: a clock set back (an NTP correction after a dual
// boot) must not make the repair move the policy aside or reset it. The readers keep refusing such a policy
// until the clock has caught up, so access control stays closed meanwhile.
Probe probe(const fs::path& path, std::string_view label) {
  Probe out;
  if (is_absent(path)) {
    // An absent file carries a message as well, because the repair quotes the copy's message when
    // a damaged policy has no copy to restore from.
    out.message = format_message("无法读取{}元数据：{}", label, os_error_text(ENOENT));
    return out;
  }
  auto read = read_policy_file(path, label, false);
  if (read) {
    out.found = Found::Sound;
    out.file = std::move(*read);
  } else {
    out.found = Found::Unsound;
    out.message = std::move(read).error();
  }
  return out;
}

}  // namespace

// A sound policy wins and is copied over whatever the copy holds; failing that, a sound copy is
// restored over a damaged or missing policy. With both absent nothing is done. With one damaged
// and the other damaged or absent it fails before changing either file, unless the policy is the
// sound one.
Result<AccessPolicyRecovery> recover_access_policy(const fs::path& workspace_root) {
  const fs::path policy_path = in_root(workspace_root, kPolicyFileName);
  const fs::path copy_path = in_root(workspace_root, kLastGoodFileName);
  Probe policy = probe(policy_path, kPolicyLabel);
  Probe copy = probe(copy_path, kLastGoodLabel);
  AccessPolicyRecovery out;

  if (policy.found == Found::Sound) {
    // Both sound but different: a save ended between its two writes. The policy is always written first,
    // so it is the newer one; leaving the older copy would let a later repair bring back a weaker policy.
    if (copy.found == Found::Sound && copy.file.bytes == policy.file.bytes) return out;
    // A damaged copy is renamed, not overwritten, so its content stays available.
    if (copy.found == Found::Unsound) {
      auto moved = pf::rename_no_replace(copy_path, moved_aside_path(workspace_root, "access-policy.last-good"));
      if (!moved) return fail(with_os_error("无法保留损坏的访问控制恢复副本：{}", moved.error()));
    }
    // Serves three cases: a copy that was absent, one just moved aside, and an older one that gets
    // replaced.
    if (auto written = storage::write_json_atomically(copy_path, policy.file.bytes); !written)
      return fail(format_message("无法初始化访问控制恢复副本：{}", written.error()));
    out.last_good_initialized = true;
    return out;
  }

  if (policy.found == Found::Unsound) {
    // Nothing sound to restore from; both reasons are reported and the damaged policy stays where
    // it is.
    if (copy.found != Found::Sound) return fail(format_message("{}；{}", policy.message, copy.message));
    const fs::path aside = moved_aside_path(workspace_root, "access-policy");
    // The damaged file leaves its name before the write, which would otherwise replace it. If this
    // fails, nothing has been changed yet.
    if (auto moved = pf::rename_no_replace(policy_path, aside); !moved)
      return fail(with_os_error("无法保留损坏的访问控制策略：{}", moved.error()));
    if (auto written = storage::write_json_atomically(policy_path, copy.file.bytes); !written) {
      (void)pf::rename_no_replace(aside, policy_path);
      // The rename above tries to put the damaged policy back under its name, so that a failed
      // repair does not turn it into a missing one.
      return fail(format_message("无法恢复访问控制策略：{}", written.error()));
    }
    out.restored_from_last_good = true;
    out.damaged_file_preserved = true;
    // A marker that cannot be written does not fail the repair; the flag records it, and the
    // start-up wrapper reports the event as unsuccessful.
    out.recovery_alert_recorded = write_access_recovery_marker(workspace_root, true, copy.file.bytes).has_value();
    return out;
  }

  // No policy file at all.
  if (copy.found == Found::Absent) return out;
  // A missing policy beside a damaged copy is an error, not a workspace without a policy, so
  // access control is not switched off by it.
  if (copy.found == Found::Unsound) return fail(copy.message);
  // Nothing was moved aside, so a failed write needs no undoing.
  if (auto written = storage::write_json_atomically(policy_path, copy.file.bytes); !written)
    return fail(format_message("无法重建缺失的访问控制策略：{}", written.error()));
  out.restored_from_last_good = true;
  out.recovery_alert_recorded = write_access_recovery_marker(workspace_root, false, copy.file.bytes).has_value();
  return out;
}

// Audits only a repair that did something. A failed repair returns its error before the audit and
// leaves no event.
Result<AccessPolicyRecovery> recover_access_policy_at_startup(const fs::path& workspace_root) {
  AccessPolicyRecovery outcome = TRY(recover_access_policy(workspace_root));
  if (outcome.anything_done()) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string message = format_message("自动恢复访问控制策略 {}；初始化恢复副本 {}；保留损坏原件 {}；恢复告警已记录 {}",
                                         flag(outcome.restored_from_last_good), flag(outcome.last_good_initialized),
                                         flag(outcome.damaged_file_preserved), flag(outcome.recovery_alert_recorded));
    // A restored policy without its alert counts as unsuccessful; refreshing only the copy writes
    // no alert and counts as a success.
    bool success = outcome.restored_from_last_good ? outcome.recovery_alert_recorded : true;
    // The repair itself has succeeded; an audit log that cannot take the event does not undo it.
    (void)audit::append_audit_event("startup", "recover-access-policy", std::nullopt, success, message);
  }
  return outcome;
}

// Answers the policy's current state and whether a repair left an alert. Policy and verifier are
// read first, so a fault in either is returned before the alert file is looked at.
Result<AccessRecoveryAlert> read_access_recovery_alert(const fs::path& workspace_root) {
  AccessPolicy policy = TRY(read_access_policy(workspace_root));
  std::optional<std::string> verifier = TRY(read_administrator_verifier());
  AccessRecoveryAlert alert;
  alert.default_role = policy.default_role;
  alert.enabled = policy.enabled;
  alert.credential_ready = verifier.has_value();

  const fs::path path = in_root(workspace_root, kRecoveryAlertFileName);
  auto info = pf::stat_no_follow(path);
  if (!info) {
    // No alert file is the normal case, not an error.
    if (info.error() == ENOENT) return alert;
    return fail(with_os_error("无法读取访问控制恢复告警元数据：{}", info.error()));
  }
  constexpr std::string_view kUnsafe = "访问控制恢复告警不是安全的普通文件或已超过大小限制";
  if (is_unsafe_kind(*info) || info->size > kRecoveryAlertFileLimit) return fail(std::string(kUnsafe));
  auto read = pf::read_regular_file_bounded(path, kRecoveryAlertFileLimit);
  if (!read) {
    // Sorts the failures as read_failure_message does, but in the alert's own words.
    switch (read.error().kind) {
      case pf::ReadFailureKind::NotRegular:
      case pf::ReadFailureKind::Link:
      case pf::ReadFailureKind::TooLarge:
        return fail(std::string(kUnsafe));
      case pf::ReadFailureKind::NotFound:
        return fail(with_os_error("无法读取访问控制恢复告警：{}", ENOENT));
      case pf::ReadFailureKind::Changed:
        return fail(with_os_error("无法读取访问控制恢复告警：{}", EAGAIN));
      case pf::ReadFailureKind::Io:
        break;
    }
    return fail(with_os_error("无法读取访问控制恢复告警：{}", read.error().error_number));
  }
  constexpr std::string_view kCorrupt = "访问控制恢复告警已损坏，现场已保留";
  auto value = parse_json_strict(read->bytes, kCorrupt, StrictJsonLimits{kRecoveryAlertFileLimit, 16});
  if (!value) return fail(std::string(kCorrupt));
  // Unlike the policy's reader, this names an exact member set, the one
  // write_access_recovery_marker writes.
  TRY(require_exact_members(*value, {"version", "recoveredAt", "corruptFilePreserved", "backupSha256"}, kCorrupt));
  std::uint64_t version = TRY(bounded_u64(*value, "version", 0xFF, kCorrupt));
  std::string recovered_at = TRY(json_string(*value, "recoveredAt", kCorrupt));
  (void)TRY(json_bool(*value, "corruptFilePreserved", kCorrupt));
  std::string backup = TRY(json_string(*value, "backupSha256", kCorrupt));
  // Checks the form of the values: version 1, a time that parses and 64 hex digits.
  if (version != 1 || !parse_rfc3339(recovered_at) || !is_hex_text(backup, 64))
    return fail("访问控制恢复告警无效，现场已保留");
  // Set only after the whole marker has passed; a damaged marker gives an error instead of looking
  // like no alert.
  alert.recovery_pending = true;
  return alert;
}

}  // namespace dovevid::access_control
