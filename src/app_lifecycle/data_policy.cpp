/*
 * Reads, checks and replaces the retention settings of a workspace. A read goes from one open
 * descriptor through a size bound, a strict parse, the member rules and the range rules, and stops
 * at the first that objects. A save runs the range rules, writes the file and then records an
 * audit event. The member rules and the record type describe the same five members for two kinds
 * of input, so a change to one belongs in the other as well.
 */
#include "app_lifecycle/data_policy.hpp"

#include <cerrno>
#include <limits>

#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "cloud_account/account_workspace.hpp"
#include "platform/files.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::app_lifecycle {
namespace fs = std::filesystem;

namespace {

// Must name the same members as data_policy_to_json writes; a member written but not listed here
// would make the next read fail as an unknown field.
constexpr std::string_view kMembers[] = {"automaticBackupEnabled", "automaticBackupIntervalHours",
                                         "backupKeepPerProfile", "trashRetentionDays", "archiveRetentionDays"};

Result<std::uint64_t> unsigned_member(const Json& object, std::string_view key, std::uint64_t max) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return fail(format_message("缺少字段 {}", key));
  std::uint64_t value = 0;
  // A number can be held as signed or unsigned, depending on how the JSON value was built, so both
  // forms are taken. A negative number, a fraction such as 12.5 and a quoted number fall through
  // to the error.
  if (it->is_number_unsigned())
    value = it->get<std::uint64_t>();
  else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    value = static_cast<std::uint64_t>(it->get<std::int64_t>());
  else
    return fail(format_message("字段 {} 必须是非负整数", key));
  // Checked before the callers narrow the value: 4294967296 cast to 32 bits would become 0, but
  // here it exceeds 4294967295 and is refused.
  if (value > max) return fail(format_message("字段 {} 超出数值范围", key));
  return value;
}

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// The order of these assignments is the order in the saved text, which the tests compare
// literally.
Json data_policy_to_json(const DataPolicy& policy) {
  Json j = Json::object();
  j["automaticBackupEnabled"] = policy.automatic_backup_enabled;
  j["automaticBackupIntervalHours"] = policy.automatic_backup_interval_hours;
  j["backupKeepPerProfile"] = policy.backup_keep_per_profile;
  j["trashRetentionDays"] = policy.trash_retention_days;
  j["archiveRetentionDays"] = policy.archive_retention_days;
  return j;
}

Result<DataPolicy> data_policy_from_json(const Json& value) {
  if (!value.is_object()) return fail(std::string("数据策略必须是 JSON 对象"));
  // Unknown names are looked for before missing ones, so a document with both faults reports the
  // unknown field.
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool known = false;
    for (std::string_view name : kMembers) known = known || it.key() == name;
    if (!known) return fail(format_message("未知字段 {}", it.key()));
  }
  DataPolicy policy;
  auto enabled = value.find("automaticBackupEnabled");
  if (enabled == value.end()) return fail(std::string("缺少字段 automaticBackupEnabled"));
  if (!enabled->is_boolean()) return fail(std::string("字段 automaticBackupEnabled 必须是布尔值"));
  policy.automatic_backup_enabled = enabled->get<bool>();
  policy.automatic_backup_interval_hours =
      static_cast<std::uint32_t>(TRY(unsigned_member(value, "automaticBackupIntervalHours", kU32Max)));
  policy.backup_keep_per_profile =
      TRY(unsigned_member(value, "backupKeepPerProfile", std::numeric_limits<std::uint64_t>::max()));
  policy.trash_retention_days = static_cast<std::uint32_t>(TRY(unsigned_member(value, "trashRetentionDays", kU32Max)));
  // When the member is absent, the default from DataPolicy stays. A member that is present but
  // null is not absent and fails as a non-integer.
  if (value.contains("archiveRetentionDays"))
    policy.archive_retention_days =
        static_cast<std::uint32_t>(TRY(unsigned_member(value, "archiveRetentionDays", kU32Max)));
  return policy;
}

// Built on the first call and kept for the whole run, so the returned reference stays valid.
const record::TypeRef& data_policy_record_type() {
  static const record::TypeRef type = [] {
    auto spec = std::make_shared<record::RecordSpec>();
    spec->name = "DataPolicy";
    // The default of 90 in the last entry repeats the one in DataPolicy; if they differed, a
    // command and a file without that member would give different policies.
    spec->fields = {record::required("automaticBackupEnabled", record::boolean()),
                    record::required("automaticBackupIntervalHours", record::u32()),
                    record::required("backupKeepPerProfile", record::u64()),
                    record::required("trashRetentionDays", record::u32()),
                    record::with_default("archiveRetentionDays", record::u32(), 90)};
    return record::record(spec);
  }();
  return type;
}

// Reports the first fault in member order, so 721 hours with 11 copies names only the interval.
// Zero is refused in all four numbers and cannot be used to mean "off" or "forever".
Status validate_data_policy(const DataPolicy& policy) {
  if (policy.automatic_backup_interval_hours < 1 || policy.automatic_backup_interval_hours > 720)
    return fail("自动快照间隔必须为 1—720 小时");
  if (policy.backup_keep_per_profile < 1 || policy.backup_keep_per_profile > 10)
    return fail("每个环境的快照保留数必须为 1—10");
  if (policy.trash_retention_days < 1 || policy.trash_retention_days > 3650) return fail("回收站保留天数必须为 1—3650");
  if (policy.archive_retention_days < 1 || policy.archive_retention_days > 3650)
    return fail("环境归档保留天数必须为 1—3650");
  return ok();
}

Result<DataPolicy> read_data_policy_file(const fs::path& workspace_root) {
  const fs::path path = workspace_root / kDataPolicyFile;
  // One descriptor for the check and the read: only "no such file" means the defaults. A link, a folder or a
  // passing I/O error must not quietly shorten retention.
  auto fd = platform::open_read_no_follow(path);
  if (!fd) {
    if (fd.error() == ENOENT) return DataPolicy{};
    // ELOOP is how an open that follows no links reports a link at the final path component.
    if (fd.error() == ELOOP) return fail(format_message("无法读取数据策略：{}", "数据策略不是安全的普通文件"));
    return fail(with_os_error("无法读取数据策略：{}", fd.error()));
  }
  // A folder passes the open and is refused here as not regular, with the same text as a link.
  auto file = platform::read_fd_bounded(fd->get(), kDataPolicyBound);
  if (!file) {
    std::string reason;
    switch (file.error().kind) {
      case platform::ReadFailureKind::Link:
      case platform::ReadFailureKind::NotRegular: reason = "数据策略不是安全的普通文件"; break;
      case platform::ReadFailureKind::TooLarge: reason = "数据策略超过安全上限"; break;
      case platform::ReadFailureKind::Changed: reason = "文件在读取期间被修改"; break;
      case platform::ReadFailureKind::NotFound:
      case platform::ReadFailureKind::Io: reason = os_error_text(file.error().error_number); break;
    }
    return fail(format_message("无法读取数据策略：{}", reason));
  }
  // The strict parse also refuses duplicate members, which would otherwise leave it unclear which
  // retention number counts.
  auto parsed = parse_json_strict(file->bytes, "JSON 格式无效（语法、编码或重复字段）",
                                  {.max_bytes = kDataPolicyBound, .max_depth = 8});
  if (!parsed) return fail(format_message("数据策略已损坏：{}", parsed.error()));
  auto policy = data_policy_from_json(*parsed);
  if (!policy) return fail(format_message("数据策略已损坏：{}", policy.error()));
  // A range fault is returned in its own words, without the "damaged" prefix that syntax and
  // member faults get.
  TRY(validate_data_policy(*policy));
  return *policy;
}

Result<DataPolicy> load_data_policy() {
  fs::path root = TRY(cloud_account::resolve_workspace_dir());
  return read_data_policy_file(root);
}

Result<DataPolicy> save_data_policy(const fs::path& workspace_root, const DataPolicy& policy) {
  // Runs before the write, so a refused policy leaves the old document in place and no audit
  // event.
  TRY(validate_data_policy(policy));
  std::string text = TRY(dump_json_pretty(data_policy_to_json(policy)));
  // A failed write returns before the audit call, so the event below, logged as a success,
  // describes a document that was replaced.
  if (auto written = storage::write_json_atomically(workspace_root / kDataPolicyFile, text); !written)
    return fail(format_message("无法保存数据策略：{}", written.error()));
  (void)audit::append_audit_event(
      "desktop", "update-data-policy", std::nullopt, true,
      format_message("自动快照 {}；间隔 {} 小时；保留 {} 份；回收站 {} 天；归档 {} 天",
                     policy.automatic_backup_enabled ? "已开启" : "已关闭", policy.automatic_backup_interval_hours,
                     policy.backup_keep_per_profile, policy.trash_retention_days, policy.archive_retention_days));
  return policy;
}

}  // namespace dovevid::app_lifecycle
