#include "automation_sessions/lease_store.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "base/format.hpp"
#include "base/record_reader.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "platform/files.hpp"

namespace dovevid::automation_sessions {

namespace fs = std::filesystem;
namespace pf = dovevid::platform;
namespace r = dovevid::record;

namespace {

constexpr std::string_view kDamaged = "自动化会话租约 JSON 已损坏";
constexpr auto kMinDuration = std::chrono::seconds(300);
constexpr auto kMaxDuration = std::chrono::seconds(3600);
constexpr auto kFutureTolerance = std::chrono::seconds(300);

const r::TypeRef& store_type() {
  static const r::TypeRef type = [] {
    auto identity = std::make_shared<r::RecordSpec>();
    identity->name = "ProcessIdentity";
    identity->fields = {r::required("pid", r::u32()), r::required("creationTime", r::u64()),
                        r::required("executable", r::text())};
    auto lease = std::make_shared<r::RecordSpec>();
    lease->name = "AutomationSessionLease";
    lease->fields = {r::required("formatVersion", r::u8()),
                     r::required("id", r::text()),
                     r::required("profileId", r::text()),
                     r::required("port", r::u16()),
                     r::required("createdAt", r::text()),
                     r::required("expiresAt", r::text()),
                     r::required("identity", r::record(identity)),
                     r::with_default("containment", r::enumeration({"startup-recovery", "kill-on-host-close"}),
                                     Json("startup-recovery")),
                     r::with_default("softwareRendering", r::boolean(), Json(false))};
    auto store = std::make_shared<r::RecordSpec>();
    store->name = "AutomationLeaseStore";
    store->fields = {r::required("formatVersion", r::u8()), r::required("sessions", r::array_of(r::record(lease)))};
    return r::record(store);
  }();
  return type;
}

AutomationSessionLease lease_from_record(const Json& v) {
  AutomationSessionLease l;
  l.formatVersion = v["formatVersion"].get<std::uint8_t>();
  l.id = v["id"].get<std::string>();
  l.profileId = v["profileId"].get<std::string>();
  l.port = v["port"].get<std::uint16_t>();
  l.createdAt = v["createdAt"].get<std::string>();
  l.expiresAt = v["expiresAt"].get<std::string>();
  const Json& id = v["identity"];
  l.identity.pid = id["pid"].get<std::uint32_t>();
  l.identity.creationTime = id["creationTime"].get<std::uint64_t>();
  l.identity.executable = id["executable"].get<std::string>();
  l.containment = v["containment"].get<std::string>() == "kill-on-host-close" ? LeaseContainment::KillOnHostClose
                                                                               : LeaseContainment::StartupRecovery;
  l.softwareRendering = v["softwareRendering"].get<bool>();
  return l;
}

LeaseContainment containment_for(std::uint8_t version) {
  return version == 1 ? LeaseContainment::StartupRecovery : LeaseContainment::KillOnHostClose;
}

fs::path store_path(const fs::path& root) { return root / std::string(kLeaseStoreName); }

storage::StoreDeclaration make_declaration() {
  storage::StoreDeclaration d;
  d.main_name = std::string(kLeaseStoreName);
  // One file only: no last-good copy, no intent and no writer lock of the engine's (the session state's lock
  // serialises writers); the engine's bounded read, single-copy write and quarantine are used.
  d.main_quarantine = std::string(kLeaseQuarantinePrefix) + "{uuid}.json";
  d.max_bytes = kLeaseStoreMaxBytes;
  d.codec = storage::codec_for<AutomationLeaseStore>(
      [](std::string_view bytes) -> Result<AutomationLeaseStore> {
        auto store = TRY(parse_automation_lease_store(bytes));
        TRY(validate_automation_lease_store(store));
        return store;
      },
      [](const AutomationLeaseStore& store) { return render_automation_lease_store(store.sessions, now_utc()); });
  storage::StoreTexts t;
  t.label = "自动化会话租约";
  t.stat_failed = "无法读取{label}元数据：{error}";
  t.not_plain_or_too_large = "{label}不是安全的普通文件";
  t.too_large = "{label}超过安全上限";
  t.read_io = "无法读取{label}：{error}";
  t.copy_save_failed = "{error}";
  t.copy_not_converged = "{label}写后复核未收敛";
  t.quarantine_failed = "无法保留损坏的{label}：{error}";
  d.texts = std::move(t);
  return d;
}

}  // namespace

std::string_view containment_word(LeaseContainment containment) {
  return containment == LeaseContainment::KillOnHostClose ? "kill-on-host-close" : "startup-recovery";
}

const storage::StoreDeclaration& automation_lease_store_declaration() {
  static const storage::StoreDeclaration declaration = make_declaration();
  return declaration;
}

Json lease_to_json(const AutomationSessionLease& l) {
  Json j = Json::object();
  j["formatVersion"] = l.formatVersion;
  j["id"] = l.id;
  j["profileId"] = l.profileId;
  j["port"] = l.port;
  j["createdAt"] = l.createdAt;
  j["expiresAt"] = l.expiresAt;
  j["identity"] = browser::to_json(l.identity);
  j["containment"] = containment_word(l.containment);
  j["softwareRendering"] = l.softwareRendering;
  return j;
}

Result<AutomationLeaseStore> parse_automation_lease_store(std::string_view bytes) {
  auto v = r::read_record_from_text(store_type(), bytes);
  if (!v) return fail(std::string(kDamaged));
  AutomationLeaseStore store;
  store.formatVersion = (*v)["formatVersion"].get<std::uint8_t>();
  for (const auto& lease : (*v)["sessions"]) store.sessions.push_back(lease_from_record(lease));
  return store;
}

Status validate_automation_lease_store(const AutomationLeaseStore& store) {
  return validate_automation_lease_store(store, now_utc());
}

Status validate_automation_lease_store(const AutomationLeaseStore& store, UtcTime now) {
  if (store.formatVersion < 1 || store.formatVersion > 3) return fail("自动化会话租约库版本不受支持");
  if (store.sessions.size() > kMaxLeases) return fail("自动化会话数量超过安全上限");
  std::set<std::string> ids, profiles;
  std::set<std::uint16_t> ports;
  for (const auto& l : store.sessions) {
    if (l.formatVersion < 1 || l.formatVersion > 3 || l.formatVersion != store.formatVersion)
      return fail("自动化会话租约版本不受支持");
    if (l.containment != containment_for(l.formatVersion)) return fail("自动化会话租约的崩溃收敛策略与版本不一致");
    if (l.softwareRendering && l.formatVersion < 3) return fail("旧版自动化会话不能声明软件渲染模式");
    if (!parse_uuid_text(l.id)) return fail("自动化会话 ID 无效");
    if (!parse_uuid_text(l.profileId)) return fail("自动化会话环境 ID 无效");
    if (l.port < 1024) return fail("自动化会话调试端口无效");
    auto created = parse_rfc3339(l.createdAt);
    if (!created) return fail(format_message("{}时间无效", "自动化会话创建"));
    auto expires = parse_rfc3339(l.expiresAt);
    if (!expires) return fail(format_message("{}时间无效", "自动化会话过期"));
    auto duration = *expires - *created;
    if (duration < kMinDuration || duration > kMaxDuration) return fail("自动化会话时限无效");
    if (*created > now + kFutureTolerance) return fail("自动化会话时限无效");
    if (l.identity.pid == 0 || l.identity.creationTime == 0 || l.identity.executable.empty() ||
        l.identity.executable.size() > kMaxLeaseExecutableBytes)
      return fail("自动化会话进程身份无效");
    if (!ids.insert(l.id).second || !profiles.insert(l.profileId).second || !ports.insert(l.port).second)
      return fail("自动化会话租约包含重复 ID、环境或端口");
  }
  return ok();
}

Result<std::string> render_automation_lease_store(const std::vector<AutomationSessionLease>& leases, UtcTime now) {
  AutomationLeaseStore store;
  store.formatVersion = 3;
  store.sessions = leases;
  std::sort(store.sessions.begin(), store.sessions.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  TRY(validate_automation_lease_store(store, now));
  Json j = Json::object();
  j["formatVersion"] = store.formatVersion;
  j["sessions"] = Json::array();
  for (const auto& l : store.sessions) j["sessions"].push_back(lease_to_json(l));
  std::string bytes = TRY(dump_json_pretty(j));
  if (bytes.size() > kLeaseStoreMaxBytes) return fail("自动化会话租约超过安全上限");
  return bytes;
}

Result<std::vector<AutomationSessionLease>> read_automation_lease_store(const fs::path& root) {
  return read_automation_lease_store(root, now_utc());
}

Result<std::vector<AutomationSessionLease>> read_automation_lease_store(const fs::path& root, UtcTime now) {
  const auto& d = automation_lease_store_declaration();
  auto bytes = TRY(storage::read_store_file(d.texts, store_path(root), d.max_bytes));
  if (!bytes) return std::vector<AutomationSessionLease>{};
  auto store = TRY(parse_automation_lease_store(*bytes));
  TRY(validate_automation_lease_store(store, now));
  return std::move(store.sessions);
}

Status write_automation_lease_store(const fs::path& root, const std::vector<AutomationSessionLease>& leases) {
  const fs::path path = store_path(root);
  if (leases.empty()) {
    auto removed = pf::remove_file(path);
    if (!removed && removed.error() != ENOENT) return fail(with_os_error("无法清理自动化会话租约：{}", removed.error()));
    return ok();
  }
  std::string bytes = TRY(render_automation_lease_store(leases, now_utc()));
  // The file is replaced whatever it holds now: memory is the truth while the program runs.
  return storage::write_store_copy(automation_lease_store_declaration(), path, bytes, /*check_target=*/false);
}

Status write_automation_leases_from_map(const fs::path& root,
                                        const std::map<std::string, AutomationSessionLease>& live_sessions) {
  std::vector<AutomationSessionLease> leases;
  leases.reserve(live_sessions.size());
  for (const auto& [id, lease] : live_sessions) leases.push_back(lease);
  return write_automation_lease_store(root, leases);
}

Result<std::uint64_t> scan_quarantined_automation_leases(const fs::path& root) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(root.c_str()), closedir);
  if (!dir) return fail(with_os_error("无法扫描自动化会话租约现场：{}", errno));
  std::uint64_t examined = 0, count = 0;
  for (;;) {
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(with_os_error("无法读取自动化会话租约现场项：{}", errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (examined == kMaxQuarantineScanEntries) return fail("自动化会话租约现场扫描超过 10000 项安全上限");
    ++examined;
    if (!is_valid_utf8(name)) return fail("自动化会话租约现场名称不是有效 Unicode");
    if (!name.starts_with(kLeaseQuarantinePrefix)) continue;
    if (name.size() < kLeaseQuarantinePrefix.size() + 5 || !name.ends_with(".json"))
      return fail("自动化会话租约现场名称无效");
    std::string_view id = name.substr(kLeaseQuarantinePrefix.size(), name.size() - kLeaseQuarantinePrefix.size() - 5);
    if (!parse_uuid_text(id)) return fail("自动化会话租约现场 ID 无效");
    if (!is_lower_uuid_text(id)) return fail("自动化会话租约现场 ID 不是规范 UUID");
    auto info = pf::stat_no_follow(root / std::string(name));
    if (!info) return fail(with_os_error("无法读取自动化会话租约现场属性：{}", info.error()));
    if (info->kind != pf::FileKind::Regular || info->is_reparse_point) return fail("自动化会话租约现场不是安全的普通文件");
    if (count == kMaxQuarantinedLeaseFiles) return fail("自动化会话租约现场超过 64 个安全上限");
    ++count;
  }
  return count;
}

Result<std::pair<std::uint64_t, std::uint64_t>> automation_lease_diagnostics(const fs::path& root) {
  auto leases = TRY(read_automation_lease_store(root));
  auto quarantined = TRY(scan_quarantined_automation_leases(root));
  return std::pair<std::uint64_t, std::uint64_t>{leases.size(), quarantined};
}

Status quarantine_automation_lease_store(const fs::path& root) {
  const auto& d = automation_lease_store_declaration();
  return storage::quarantine_store_copy(d, root, store_path(root), d.main_quarantine);
}

}  // namespace dovevid::automation_sessions
