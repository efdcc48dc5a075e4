/*
 * Keeps a workspace's extension policy on disk as a main file and a recovery copy, by describing
 * both to the shared storage engine and wrapping its load, commit and repair. Recovery belongs at
 * start-up, before loads, since a missing main file is rebuilt from the copy then but refused at
 * run time. Files are judged without the clock during recovery, while loading and writing also
 * refuse a time too far ahead. A repair that restored the main file or set damage aside leaves a
 * marker, which stays until it is removed.
 */
#include "extension_policy/policy_store.hpp"

#include "audit/audit_log.hpp"
#include <unistd.h>

#include <cerrno>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "platform/files.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::extension_policy {
namespace fs = std::filesystem;
namespace r = dovevid::record;
namespace pf = dovevid::platform;

namespace {

constexpr std::string_view kLabel = "扩展策略";

storage::StoreTexts texts_for(std::string label) {
  auto t = storage::StoreTexts::labelled(std::move(label), "EXTENSION_POLICY_WRITER_ACTIVE: 扩展策略已有活动写入者");
  t.not_plain_or_too_large = "{label}不是安全的普通文件或已超过大小限制";
  return t;
}

// What a policy file holds, in the wording of the label: the bounded read, the strict reader (its own detail
// never reaches the user), the stored-policy check without the clock.
Result<std::optional<std::pair<ExtensionPolicy, std::string>>> read_policy_file(const fs::path& path,
                                                                                 std::string label) {
  auto texts = texts_for(label);
  auto bytes = TRY(storage::read_store_file(texts, path, kMaxPolicyBytes));
  // An absent file is a successful empty result, not an error, so callers have to test both
  // levels.
  if (!bytes) return std::nullopt;
  auto policy = parse_extension_policy(*bytes);
  if (!policy) return fail(format_message("{} JSON 已损坏", label));
  TRY(check_stored_extension_policy_bytes_rules(*policy));
  // The policy owns its strings, so moving the bytes out after parsing leaves nothing dangling.
  return std::make_pair(std::move(*policy), std::move(*bytes));
}

// Gives the file's fault as text, or an empty string for a sound file. Absence counts as a fault
// here, unlike in read_policy_file.
std::string file_message(const fs::path& path, std::string label) {
  auto read = read_policy_file(path, std::move(label));
  if (!read) return read.error();
  if (!*read) return format_message("无法读取{}元数据：{}", kLabel, "No such file or directory");
  return {};
}

}  // namespace

// Built on the first call and kept for the life of the process, so callers may hold the reference.
const storage::StoreDeclaration& extension_policy_store() {
  static const storage::StoreDeclaration d = [] {
    storage::StoreDeclaration d;
    d.main_name = std::string(kPolicyFileName);
    d.copy_name = std::string(kPolicyCopyName);
    d.intent_name = "extension-policy.commit-intent.json";
    d.writer_key_name = "extension-policy.writer";
    d.main_quarantine = "extension-policy.invalid-{uuid}.json";
    d.copy_quarantine = "extension-policy.last-good.invalid-{uuid}.json";
    d.max_bytes = kMaxPolicyBytes;
    d.oldest_intent_version = "11.0.28";
    // Reading and rendering apply the same rules, so what is committed can be read back. The clock
    // is left out: a file dated ahead must not be treated as damaged during repair.
    d.codec = storage::codec_for<ExtensionPolicy>(
        [](std::string_view bytes) -> Result<ExtensionPolicy> {
          auto policy = TRY(parse_extension_policy(bytes));
          TRY(check_stored_extension_policy_bytes_rules(policy));
          return policy;
        },
        [](const ExtensionPolicy& policy) -> Result<std::string> {
          TRY(check_stored_extension_policy_bytes_rules(policy));
          auto bytes = TRY(extension_policy_pretty(policy));
          // Measured on the indented text, which is what the file holds and what the same limit
          // bounds on reading. A text of exactly the limit passes.
          if (bytes.size() > kMaxPolicyBytes) return fail("扩展策略超过大小限制");
          return bytes;
        });
    d.texts = texts_for(std::string(kLabel));
    // A commit writes the main file first, so a sound main file beside a different copy is the newer one.
    d.divergent_at_startup = storage::DivergentRule::MainWins;
    d.missing_main_at_startup = storage::MissingMainRule::RestoreFromCopy;
    // A main file that vanishes while the application runs is not silently replaced;
    // load_extension_policy then asks for a restart, where the rule above rebuilds it.
    d.missing_main_at_run_time = storage::MissingMainRule::Refuse;
    return d;
  }();
  return d;
}

Result<LoadedExtensionPolicy> load_extension_policy(const fs::path& workspace_root) {
  const auto& store = extension_policy_store();
  auto loaded = storage::load_store(store, workspace_root);
  // The second read only chooses the wording and never turns the failure into a success. If the
  // main file itself is sound, the engine's message stands, for the fault lies elsewhere.
  if (!loaded) {
    // Say what is wrong with the main file when it is the main file; else the engine's own message.
    auto main = read_policy_file(store.main_path(workspace_root), std::string(kLabel));
    if (!main) return fail(main.error());
    if (!*main) return fail("扩展策略文件缺失，请重新启动应用以从恢复副本重建");
    return fail(loaded.error());
  }
  LoadedExtensionPolicy out;
  // No document and no fault means the workspace has no policy, so the untouched default result is
  // returned.
  if (!loaded->document) return out;
  out.policy = storage::document_of<ExtensionPolicy>(*loaded->document);
  out.bytes = loaded->main.bytes;
  // The codec does not look at the clock, so it is applied here; a time too far ahead fails the
  // load and leaves the file as it is.
  TRY(check_extension_policy_clock(out.policy, now_utc()));
  return out;
}

// The new policy is checked before the writer is taken, so an invalid one fails without touching
// the store. The writer is then held in a local through the commit.
Status write_extension_policy(const fs::path& workspace_root, const ExtensionPolicy& policy) {
  TRY(check_stored_extension_policy(policy, now_utc()));
  const auto& store = extension_policy_store();
  auto writer = TRY(storage::acquire_store_writer(store, workspace_root));
  // A damaged current file blocks the write, so its evidence is not overwritten. An absent one
  // passes this check.
  if (auto main = read_policy_file(store.main_path(workspace_root), "当前扩展策略"); !main) return fail(main.error());
  // Rendering goes through the store's codec, which repeats the rules and applies the size limit.
  return storage::commit_store(store, workspace_root, [&]() -> Result<std::shared_ptr<const storage::Rendering>> {
    auto doc = std::make_shared<storage::Parsed<ExtensionPolicy>>();
    doc->value = policy;
    return store.codec.render(*doc);
  });
}

// Checks the shape only: four required members of the right types. Whether their values make sense
// is decided by read_extension_policy_recovery_marker.
Result<ExtensionPolicyRecoveryMarker> parse_extension_policy_recovery_marker(std::string_view bytes) {
  static const r::TypeRef type = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "ExtensionPolicyRecoveryMarker";
    spec->fields = {r::required("version", r::u8()), r::required("recoveredAt", r::text()),
                    r::required("corruptFilePreserved", r::boolean()), r::required("backupSha256", r::text())};
    return r::record(spec);
  }();
  Json v = TRY(r::read_record_from_text(type, bytes));
  ExtensionPolicyRecoveryMarker m;
  m.version = static_cast<std::uint8_t>(v["version"].get<unsigned>());
  m.recovered_at = v["recoveredAt"].get<std::string>();
  m.corrupt_file_preserved = v["corruptFilePreserved"].get<bool>();
  m.backup_sha256 = v["backupSha256"].get<std::string>();
  return m;
}

// False means no marker and true a valid one. A damaged or invalid marker is an error, and the
// file is left in place.
Result<bool> read_extension_policy_recovery_marker(const fs::path& workspace_root) {
  auto texts = storage::StoreTexts::labelled("扩展策略恢复告警", "");
  texts.stat_failed = "无法读取{label}元数据";
  texts.not_plain_or_too_large = "{label}不是安全的普通文件或已超过大小限制";
  auto bytes = TRY(storage::read_store_file(texts, workspace_root / kPolicyMarkerName, 4096));
  if (!bytes) return false;
  auto marker = parse_extension_policy_recovery_marker(*bytes);
  if (!marker) return fail("扩展策略恢复告警已损坏，现场已保留");
  // The digest is checked for form only, 64 hex digits; it is not compared with the policy file.
  if (marker->version != 1 || !parse_rfc3339(marker->recovered_at) || !is_hex_text(marker->backup_sha256, 64))
    return fail("扩展策略恢复告警无效，现场已保留");
  return true;
}

Result<bool> remove_extension_policy_recovery_markers(const fs::path& workspace_root) {
  bool removed = false;
  for (std::string_view name : {kPolicyMarkerName, kPolicyHistoryMarkerName}) {
    // A name already absent is not an error, so a repeated call succeeds and returns false.
    if (::unlink((workspace_root / name).c_str()) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      return fail(format_message("无法清除扩展策略恢复告警：{}", os_error_text(errno)));
    }
  }
  // Flushing the directory makes the removal last through a crash. Its result is dropped because
  // the names are already gone.
  if (removed) (void)pf::sync_directory(workspace_root);
  return removed;
}

// The keys and the version 1 must match what the marker's reader accepts, or the next read reports
// the marker as damaged or invalid.
Status write_extension_policy_recovery_marker(const fs::path& workspace_root, bool corrupt_file_preserved,
                                              std::string_view policy_bytes) {
  Json j = Json::object();
  j["version"] = 1;
  j["recoveredAt"] = format_rfc3339(now_utc());
  j["corruptFilePreserved"] = corrupt_file_preserved;
  j["backupSha256"] = sha256_upper_hex(policy_bytes);
  auto bytes = dump_json_pretty(j);
  if (!bytes) return fail(format_message("无法生成扩展策略恢复告警：{}", bytes.error()));
  if (auto written = storage::write_json_atomically(workspace_root / kPolicyMarkerName, *bytes); !written)
    return fail(format_message("无法保存扩展策略恢复告警：{}", written.error()));
  return ok();
}

// Takes the writer before repairing, so no other writer changes the files between the repair, the
// read-back and the marker.
Result<ExtensionPolicyRecoveryOutcome> recover_extension_policy(const fs::path& workspace_root) {
  const auto& store = extension_policy_store();
  auto writer = TRY(storage::acquire_store_writer(store, workspace_root));
  auto repaired = TRY(storage::repair_store_at_startup(store, workspace_root));
  if (repaired.stopped) {
    // Nothing was changed; name both files' faults.
    std::string main = file_message(store.main_path(workspace_root), std::string(kLabel));
    std::string copy = file_message(store.copy_path(workspace_root), "扩展策略恢复副本");
    // With one file absent, only the fault of the other is worth naming; with both present, both
    // are named.
    if (repaired.main.state == storage::CopyState::Absent) return fail(copy);
    if (repaired.copy.state == storage::CopyState::Absent)
      return fail(format_message("{}；未找到可用的最后已知良好副本", main));
    return fail(format_message("{}；{}", main, copy));
  }
  ExtensionPolicyRecoveryOutcome out;
  const auto& receipt = repaired.receipt;
  out.restored = receipt.restored > 0;
  out.corrupt_file_preserved = receipt.preserved_damage > 0;
  // A rebuilt copy counts as initialised only if the main file was not itself restored: 0 restored
  // and 1 rebuilt sets this flag, 1 and 1 sets only `restored`.
  out.last_good_initialized = !out.restored && receipt.rebuilt_copies > 0;
  if (out.restored) {
    // The rebuilt main file must read back as a policy.
    auto reread = read_policy_file(store.main_path(workspace_root), "恢复后的扩展策略");
    if (!reread) return fail(reread.error());
    if (!*reread) return fail("恢复后的扩展策略缺失");
  }
  // The marker records the digest of the main file as it stands after the repair. Failing to read
  // that file or write the marker does not fail the recovery; it only leaves marker_recorded
  // unset. Merely creating a copy leaves no marker.
  if (out.restored || out.corrupt_file_preserved) {
    auto bytes = storage::read_store_file(store.texts, store.main_path(workspace_root), kMaxPolicyBytes);
    if (bytes && *bytes)
      out.marker_recorded =
          write_extension_policy_recovery_marker(workspace_root, out.corrupt_file_preserved, **bytes).has_value();
  }
  return out;
}

Status recover_extension_policy_at_startup(const fs::path& workspace_root) {
  auto outcome = TRY(recover_extension_policy(workspace_root));
  if (outcome.any()) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string message = format_message("自动恢复扩展策略 {}；初始化恢复副本 {}；保留损坏原件 {}；恢复告警已记录 {}",
                                         flag(outcome.restored), flag(outcome.last_good_initialized),
                                         flag(outcome.corrupt_file_preserved), flag(outcome.marker_recorded));
    // A restore counts as successful only if its marker was written. For other outcomes a missing
    // marker shows only in the message. The audit call's own result is dropped, so a failing log
    // does not stop start-up.
    bool success = outcome.restored ? outcome.marker_recorded : true;
    (void)audit::append_audit_event("startup", kPolicyStartupAction, std::nullopt, success, message);
  }
  return ok();
}

}  // namespace dovevid::extension_policy
