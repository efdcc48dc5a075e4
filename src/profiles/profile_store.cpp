/*
 * Keeps a workspace's browser profiles in one JSON document with a last-good copy beside it, so
 * that a missing or damaged document can be rebuilt. Reads and saves check what is on disk with
 * one parser, which bounds, decodes and validates a file before its records or bytes are used. A
 * save moves the previous document into the copy and then writes the new list, so the copy is
 * normally one save behind. The start-up load must run before the first save, because a save
 * refuses to replace a missing store whose copy still holds profiles. No profile data is cached
 * between calls.
 */
#include "profiles/profile_store.hpp"

#include <cerrno>

#include "base/digest.hpp"
#include "base/format.hpp"
#include "base/record_reader.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "platform/files.hpp"
#include "profiles/field_rules.hpp"
#include "storage/atomic_json.hpp"
#include "storage/data_root.hpp"
#include "storage/plain_directory.hpp"

namespace dovevid::profiles {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

constexpr std::string_view kMissingStoreRefusal = "环境配置文件缺失，请重新启动应用以从恢复副本重建后再保存";
// The alert holds five short fields, so this bound leaves ample room and still keeps a wrong file
// under that name from being read whole.
constexpr std::uint64_t kRecoveryAlertByteLimit = 4096;

fs::path store_path(const fs::path& workspace) { return workspace / kProfilesFileName; }
fs::path last_good_path(const fs::path& workspace) { return workspace / kLastGoodFileName; }

// Whether the document exists: not found is the only "missing"; any other failure of the query stops.
Result<bool> document_exists(const fs::path& path, std::string_view label) {
  // The query looks at a link itself, so a link to nowhere counts as an existing document and
  // reaches the parser as a damaged one instead of passing for a missing one.
  auto info = pf::stat_no_follow(path);
  if (info) return true;
  if (info.error() == ENOENT) return false;
  return fail(format_message("无法读取{}：{}", label, os_error_text(info.error())));
}

// Turns the reader's own failure kinds into the matching system error texts, so a folder in the
// file's place reads as "Is a directory". Only an I/O failure carries its own error number.
std::string read_failure_cause(const pf::ReadFailure& failure) {
  switch (failure.kind) {
    case pf::ReadFailureKind::NotFound: return os_error_text(ENOENT);
    case pf::ReadFailureKind::Link: return os_error_text(ELOOP);
    case pf::ReadFailureKind::NotRegular: return os_error_text(EISDIR);
    case pf::ReadFailureKind::Changed: return os_error_text(EAGAIN);
    case pf::ReadFailureKind::TooLarge: return os_error_text(EFBIG);
    case pf::ReadFailureKind::Io: break;
  }
  return os_error_text(failure.error_number);
}

// "{stem}.invalid-{uuid}.json" beside the damaged file; never over an existing name.
Status move_aside(const fs::path& workspace, std::string_view stem, const fs::path& from, std::string_view message) {
  fs::path target = workspace / fmt::format("{}.invalid-{}.json", stem, new_uuid_v4());
  if (auto moved = pf::rename_no_replace(from, target); !moved) return fail(format_message(message, os_error_text(moved.error())));
  return ok();
}

// The same move as above, but it hands back the new path, which the start-up load needs to undo
// the move.
Result<fs::path> moved_aside(const fs::path& workspace, std::string_view stem, const fs::path& from,
                            std::string_view message) {
  fs::path target = workspace / fmt::format("{}.invalid-{}.json", stem, new_uuid_v4());
  if (auto moved = pf::rename_no_replace(from, target); !moved) return fail(format_message(message, os_error_text(moved.error())));
  return target;
}

}  // namespace

// The raw bytes travel with the records because refreshing the copy and restoring the store write
// the document exactly as it was read, not a newly serialised list.
Result<ParsedProfileStore> parse_profile_store(const fs::path& path, std::string_view label) {
  auto info = pf::stat_no_follow(path);
  if (!info) return fail(format_message("无法读取{}：{}", label, os_error_text(info.error())));
  // The size is checked before the read and again by the bounded read, since the file can grow in
  // between. Exactly 16777216 bytes still pass this check; one more is refused.
  if (info->size > kProfileStoreByteLimit) return fail(format_message("{}超过 16 MiB 安全上限，现场已保留", label));
  auto read = pf::read_regular_file_bounded(path, kProfileStoreByteLimit);
  if (!read) {
    if (read.error().kind == pf::ReadFailureKind::TooLarge)
      return fail(format_message("{}超过 16 MiB 安全上限，现场已保留", label));
    return fail(format_message("无法读取{}：{}", label, read_failure_cause(read.error())));
  }
  auto list = read_profile_list(read->bytes);
  if (!list) return fail(format_message("{}已损坏：{}", label, list.error()));
  TRY(validate_profile_records(*list, label));
  // Whether a browser runs is a matter of the present process, so a true value left in the
  // document must not reach callers. The returned bytes are not changed by this.
  for (auto& p : *list) p.running = false;
  return ParsedProfileStore{std::move(*list), std::move(read->bytes)};
}

// A missing store reads as an empty list even when the copy holds profiles. The save guards
// against the consequence: it refuses to write a list in that situation.
Result<std::vector<BrowserProfile>> read_profile_store(const fs::path& workspace) {
  const fs::path path = store_path(workspace);
  if (!TRY(document_exists(path, kStoreLabel))) return std::vector<BrowserProfile>{};
  return TRY(parse_profile_store(path, kStoreLabel)).profiles;
}

// Parses the whole document, so a damaged store gives an error and not a count of zero.
Result<std::uint64_t> count_stored_profiles(const fs::path& workspace) {
  return static_cast<std::uint64_t>(TRY(read_profile_store(workspace)).size());
}

// Validation, serialisation and the size check all come before the first write, so a list that
// fails them leaves both files as they were.
Status write_profile_store(const fs::path& workspace, const std::vector<BrowserProfile>& profiles) {
  TRY(validate_profile_records(profiles, kSaveLabel));
  auto bytes = write_profile_list_pretty(profiles);
  if (!bytes) return fail(format_message("无法生成环境配置：{}", bytes.error()));
  // A larger document would be saved once and then refused by the parser at the next read.
  if (bytes->size() > kProfileStoreByteLimit) return fail(std::string("待保存的环境配置超过 16 MiB 安全上限"));
  const fs::path path = store_path(workspace);
  const fs::path copy = last_good_path(workspace);
  std::string last_good;
  if (TRY(document_exists(path, kStoreLabel))) {
    // The present store must parse before it may replace the copy. A damaged store therefore fails
    // the save here, and neither the store nor the good copy is overwritten.
    last_good = TRY(parse_profile_store(path, kStoreLabel)).bytes;
  } else {
    // The store went missing while the application ran. Writing the new list over a copy that still holds
    // profiles would lose all of them; only the next start-up may rebuild the store from the copy.
    if (TRY(document_exists(copy, kLastGoodLabel))) {
      // A copy that cannot be parsed also refuses the save, since it may still hold profiles. Only
      // a copy that parses to an empty list lets the save go on.
      auto previous = parse_profile_store(copy, kLastGoodLabel);
      if (!previous || !previous->profiles.empty()) return fail(std::string(kMissingStoreRefusal));
    }
    // There is no previous document to keep, so the first save puts the new list into both files.
    last_good = *bytes;
  }
  // The copy goes first. With A in the store and B to be saved, the copy becomes A and then the
  // store becomes B; if the second write fails, A is still in both.
  if (auto saved = storage::write_json_atomically(copy, last_good); !saved)
    return fail(format_message("无法保存环境配置恢复副本：{}", saved.error()));
  if (auto saved = storage::write_json_atomically(path, *bytes); !saved)
    return fail(format_message("无法保存环境配置：{}", saved.error()));
  return ok();
}

// Decides by the state of both files: a valid store wins, a missing or damaged one is rebuilt from
// a valid copy, and otherwise the load fails with the files left in place. With neither file
// present it returns an empty outcome and creates nothing.
Result<ProfileStoreLoadOutcome> load_profile_store_at_startup(const fs::path& workspace) {
  const fs::path p = store_path(workspace);
  const fs::path l = last_good_path(workspace);
  ProfileStoreLoadOutcome out;
  const bool p_exists = TRY(document_exists(p, kStoreLabel));
  const bool l_exists = TRY(document_exists(l, kLastGoodLabel));
  if (!p_exists && !l_exists) return out;

  // Runs after the store has been rebuilt, so a failure to write the alert does not fail the load.
  // It only leaves the recorded flag false, which later makes the audit entry a failure.
  auto restore_alert = [&](const ParsedProfileStore& copy, bool preserved) {
    out.restoredProfiles = copy.profiles.size();
    out.restoredFromLastGood = true;
    out.damagedFilePreserved = preserved;
    out.recoveryAlertRecorded =
        record_profile_config_recovery(workspace, copy.profiles.size(), preserved, copy.bytes).has_value();
  };

  if (!p_exists) {
    // The copy is parsed before anything is written. If it is damaged too, start-up stops here and
    // it stays under its own name.
    auto copy = TRY(parse_profile_store(l, kLastGoodLabel));
    if (auto written = storage::write_json_atomically(p, copy.bytes); !written)
      return fail(format_message("无法从恢复副本重建缺失的环境配置：{}", written.error()));
    // Reads the rebuilt file back from disk, so the load reports success only for a store the next
    // read can take.
    TRY(parse_profile_store(p, kRestoredLabel));
    restore_alert(copy, false);
    return out;
  }

  auto main = parse_profile_store(p, kStoreLabel);
  if (main) {
    if (l_exists) {
      // The two documents are not compared. A store with one profile beside a copy with two is
      // normal after a save, and both stay as they are.
      if (parse_profile_store(l, kLastGoodLabel)) return out;
      // The damaged copy must leave its name before a fresh one is written there; if it cannot be
      // moved, the load stops without overwriting it.
      TRY(move_aside(workspace, "profiles.last-good", l, "无法保留损坏的环境配置恢复副本：{}"));
      out.damagedFilePreserved = true;
    }
    if (auto written = storage::write_json_atomically(l, main->bytes); !written)
      return fail(format_message("无法初始化环境配置恢复副本：{}", written.error()));
    out.lastGoodInitialized = true;
    return out;
  }

  if (!l_exists) return fail(format_message("{}；未找到可用的最后已知良好副本", main.error()));
  auto copy = parse_profile_store(l, kLastGoodLabel);
  // Nothing has been moved yet, so both damaged files keep their names, and the message gives both
  // causes.
  if (!copy) return fail(format_message("{}；{}", main.error(), copy.error()));
  // Only now, with a valid replacement in hand, does the damaged store leave its name.
  fs::path aside = TRY(moved_aside(workspace, "profiles", p, "无法保留损坏的环境配置：{}"));
  if (auto written = storage::write_json_atomically(p, copy->bytes); !written) {
    // Tries to put the damaged original back under its name without replacing anything that may be
    // there. If that fails, it stays in the file it was moved to, and the message says which of
    // the two happened.
    if (pf::rename_no_replace(aside, p))
      return fail(format_message("无法从恢复副本还原环境配置：{}；已回滚损坏原件", written.error()));
    return fail(format_message("无法从恢复副本还原环境配置：{}；损坏原件保留在隔离文件中", written.error()));
  }
  TRY(parse_profile_store(p, kRestoredLabel));
  restore_alert(*copy, true);
  return out;
}

bool startup_outcome_needs_audit(const ProfileStoreLoadOutcome& o) {
  return o.restoredFromLastGood || o.lastGoodInitialized || o.damagedFilePreserved;
}

std::string startup_outcome_message(const ProfileStoreLoadOutcome& o) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return fmt::format("自动恢复 {} 个环境；初始化恢复副本 {}；保留损坏原件 {}；恢复告警已记录 {}", o.restoredProfiles,
                     flag(o.lastGoodInitialized), flag(o.damagedFilePreserved), flag(o.recoveryAlertRecorded));
}

// An outcome that restored no profiles succeeds without an alert, as when only the copy was
// initialised. Two profiles restored with no alert on disk count as a failure, because the user
// would not hear of it.
bool startup_outcome_success(const ProfileStoreLoadOutcome& o) {
  return o.restoredProfiles == 0 || o.recoveryAlertRecorded;
}

Status record_profile_config_recovery(const fs::path& workspace, std::uint64_t recovered_profiles,
                                      bool corrupt_file_preserved, std::string_view backup_bytes) {
  Json marker = Json::object();
  marker["version"] = 1;
  marker["recoveredAt"] = format_rfc3339(now_utc());
  marker["recoveredProfiles"] = recovered_profiles;
  marker["corruptFilePreserved"] = corrupt_file_preserved;
  // Ties the alert to the exact bytes the store was rebuilt from.
  marker["backupSha256"] = sha256_upper_hex(backup_bytes);
  auto text = dump_json_pretty(marker);
  if (!text) return fail(format_message("无法生成环境配置恢复告警：{}", text.error()));
  if (auto written = storage::write_json_atomically(workspace / kRecoveryAlertFileName, *text); !written)
    return fail(format_message("无法保存环境配置恢复告警：{}", written.error()));
  return ok();
}

// No alert file gives an empty optional. An oversized, unreadable, malformed or out-of-range one
// is an error, and the file stays where it is.
Result<std::optional<ProfileConfigRecoveryAlert>> read_profile_config_recovery_alert(const fs::path& workspace) {
  // Built on the first call and shared by later ones; the language makes this initialisation safe
  // between threads.
  static const record::TypeRef type = [] {
    auto spec = std::make_shared<record::RecordSpec>();
    spec->name = "ProfileConfigRecoveryMarker";
    spec->fields = {record::required("version", record::u8()), record::required("recoveredAt", record::text()),
                    record::required("recoveredProfiles", record::u64()),
                    record::required("corruptFilePreserved", record::boolean()),
                    record::required("backupSha256", record::text())};
    return record::record(spec);
  }();
  auto read = pf::read_regular_file_bounded(workspace / kRecoveryAlertFileName, kRecoveryAlertByteLimit);
  if (!read) {
    if (read.error().kind == pf::ReadFailureKind::NotFound) return std::optional<ProfileConfigRecoveryAlert>{};
    if (read.error().kind == pf::ReadFailureKind::TooLarge)
      return fail(std::string("环境配置恢复告警超过安全大小，现场已保留"));
    return fail(format_message("无法读取环境配置恢复告警：{}", read_failure_cause(read.error())));
  }
  auto value = record::read_from_text(*type, read->bytes);
  if (!value) return fail(std::string("环境配置恢复告警已损坏，现场已保留"));
  const std::string digest = value->at("backupSha256").get<std::string>();
  // A SHA-256 digest is 32 bytes, hence 64 hex digits. Either letter case is taken, although the
  // writer uses upper case. Only the form is checked here, not a match with a file.
  bool hex = digest.size() == 64 && digest.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (value->at("version") != 1 || value->at("recoveredProfiles").get<std::uint64_t>() > kMaxProfiles ||
      !parse_rfc3339(value->at("recoveredAt").get<std::string>()) || !hex)
    return fail(std::string("环境配置恢复告警无效，现场已保留"));
  return std::optional<ProfileConfigRecoveryAlert>(ProfileConfigRecoveryAlert{
      value->at("recoveredProfiles").get<std::uint64_t>(), value->at("corruptFilePreserved").get<bool>()});
}

// Predicts the start-up load from the same parser and the same pairs of file states, so a change
// to the load's decisions must be made here as well.
ProfileStoreInspection inspect_profile_store_files(const fs::path& workspace) {
  // This local type hides the result type of the same name inside the function.
  struct Status {
    std::string status;
    std::uint64_t count = 0;
  };
  auto inspect = [](const fs::path& path, std::string_view label) {
    auto info = pf::stat_no_follow(path);
    // Only "not found" is missing: a file whose attributes cannot be read would stop the start-up, so the
    // preview must not promise a restore.
    if (!info) return Status{info.error() == ENOENT ? "missing" : "invalid", 0};
    auto parsed = parse_profile_store(path, label);
    if (!parsed) return Status{"invalid", 0};
    return Status{"valid", parsed->profiles.size()};
  };
  Status main = inspect(store_path(workspace), kStoreLabel);
  Status backup = inspect(last_good_path(workspace), kLastGoodLabel);
  ProfileStoreInspection out{main.status, backup.status, "none", 0, false};
  if (main.status == "valid") {
    out.recoverableProfiles = main.count;
    // A missing copy and a damaged one both lead to seeding, as the load writes a new copy from
    // the store in either case.
    out.action = backup.status == "valid" ? "none" : "seed-backup";
  } else if (main.status == "missing") {
    if (backup.status == "valid") {
      out.action = "restore-main";
      out.recoverableProfiles = backup.count;
    } else if (backup.status == "invalid") {
      out.action = "blocked";
    }
  } else {
    if (backup.status == "valid") {
      out.action = "restore-main";
      out.recoverableProfiles = backup.count;
      out.wouldPreserveCorruptFile = true;
    } else {
      // Neither file can serve as a source, so the recoverable count stays zero and the load would
      // fail.
      out.action = "blocked";
    }
  }
  return out;
}

fs::path profiles_root(const fs::path& workspace) { return workspace / "profiles"; }

Result<fs::path> profile_data_dir_in_root(const fs::path& root, std::string_view profile_id, bool create) {
  // The ID becomes a folder name, so it is checked before it is joined to the root.
  if (!is_valid_profile_id(profile_id)) return fail(std::string("环境 ID 无效"));
  fs::path path = root / std::string(profile_id);
  auto info = pf::stat_no_follow(path);
  if (info) {
    // A link in the folder's place could lead the browser's data outside the root, so it is
    // refused even when its target is a directory.
    if (info->kind != pf::FileKind::Directory || info->is_reparse_point)
      return fail(std::string("环境数据目录不是普通本地目录，已拒绝处理"));
    return path;
  }
  if (info.error() != ENOENT) return fail(std::string("无法读取环境数据目录属性"));
  if (!create) return fail(std::string("环境数据目录缺失"));
  std::error_code ec;
  // Makes one level only, so a missing root is an error. The call also returns false when the
  // folder has appeared since the query above, and that is refused as well.
  if (!fs::create_directory(path, ec) || ec) return fail(std::string("无法创建隔离目录"));
  fs::permissions(path, fs::perms::owner_all, ec);
  TRY(storage::ensure_plain_directory(path, "环境数据目录"));
  return path;
}

Result<fs::path> profile_data_dir(const fs::path& workspace, std::string_view profile_id, bool create) {
  // Checked here as well as in the callee, so that a bad ID fails before the profiles root is
  // created.
  if (!is_valid_profile_id(profile_id)) return fail(std::string("环境 ID 无效"));
  fs::path root = TRY(ensure_profiles_root(workspace));
  return profile_data_dir_in_root(root, profile_id, create);
}

Result<fs::path> shared_profile_data_dir(const fs::path& workspace, std::string_view profile_id, bool create) {
  fs::path root = workspace / "collab";
  // Unlike the profiles root, this root is made only on request, so a plain lookup does not create
  // it.
  if (create && !pf::create_directories_private(root)) return fail(std::string("无法创建共享环境目录根"));
  TRY(storage::ensure_plain_directory(root, "共享环境目录根"));
  return profile_data_dir_in_root(root, profile_id, create);
}

Result<fs::path> ensure_profiles_root(const fs::path& workspace) {
  fs::path root = profiles_root(workspace);
  if (!pf::create_directories_private(root)) return fail(std::string("无法创建环境目录根"));
  // Creation can succeed on a path that already existed, so what stands there is checked
  // afterwards.
  TRY(storage::ensure_plain_directory(root, "环境目录根"));
  return root;
}

Result<fs::path> resolve_workspace_dir() {
  auto root = TRY(storage::resolve_app_data_dir());
  return TRY(cloud_account::resolve_account_workspace_root(root));
}

// The context is not used: load and save each resolve the workspace anew.
Result<std::vector<BrowserProfile>> load_workspace_profiles(command::AppContext&) {
  return read_profile_store(TRY(resolve_workspace_dir()));
}

Status save_workspace_profiles(command::AppContext&, const std::vector<BrowserProfile>& profiles) {
  return write_profile_store(TRY(resolve_workspace_dir()), profiles);
}

}  // namespace dovevid::profiles
