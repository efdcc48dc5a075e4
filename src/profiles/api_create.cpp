#include "profiles/api_create.hpp"

#include <algorithm>
#include <set>

#include "access_control/access_control.hpp"
#include "base/format.hpp"
#include "base/record_reader.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "browser_kernel/activation.hpp"
#include "platform/files.hpp"
#include "platform/tree.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/fingerprint.hpp"
#include "profiles/profile_operations.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "proxies/proxy_store.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::profiles {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;
namespace r = dovevid::record;

namespace {

constexpr std::string_view kKeyUsedOtherwise = "该幂等键已用于不同的创建请求";

LocalApiCreateFailure internal(std::string message) {
  return {LocalApiCreateFailureKind::Internal, std::move(message)};
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

const r::TypeRef& api_create_marker_type() {
  static const r::TypeRef type = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "ApiCreateMarker";
    spec->fields = {r::required("requestHash", r::text())};
    return r::record(spec);
  }();
  return type;
}

// A failed create takes away the folder it made (never one that was there before), by a walk that follows
// no link.
template <class T>
LocalApiCreateOutcome undo(bool made_folder, const fs::path& folder, T failure) {
  if (made_folder) (void)pf::remove_tree_no_follow(folder);
  return std::unexpected(internal(std::string(failure)));
}

}  // namespace

std::string api_create_profile_id(std::string_view d) {
  return std::string(d.substr(0, 8)) + "-" + std::string(d.substr(8, 4)) + "-" + std::string(d.substr(12, 4)) + "-" +
         std::string(d.substr(16, 4)) + "-" + std::string(d.substr(20, 12));
}

Result<std::string> read_api_create_marker(const fs::path& marker) {
  auto read = pf::read_regular_file_bounded(marker, 64 * 1024);
  if (!read) {
    int error = read.error().kind == pf::ReadFailureKind::Io ? read.error().error_number : EINVAL;
    if (read.error().kind == pf::ReadFailureKind::NotFound) error = ENOENT;
    return fail("无法读取 API 幂等记录：" + os_error_text(error));
  }
  auto parsed = r::read_record_from_text(api_create_marker_type(), read->bytes);
  if (!parsed) return fail("API 幂等记录已损坏：" + parsed.error());
  return parsed->at("requestHash").get<std::string>();
}

Result<BrowserProfile> build_api_created_profile(std::string_view id, const BulkImportInput& input,
                                                 const std::map<std::string, proxies::ProxyRecord>& proxies) {
  BrowserProfile p;
  p.id = std::string(id);
  p.name = trim_unicode_whitespace(input.name);
  p.group = trim_unicode_whitespace(input.group);
  if (p.group.empty()) p.group = std::string(kDefaultGroup);
  p.tags = input.tags;
  std::sort(p.tags.begin(), p.tags.end());
  p.tags.erase(std::unique(p.tags.begin(), p.tags.end()), p.tags.end());
  p.color = "#216e5c";
  if (input.proxyId) {
    const proxies::ProxyRecord& proxy = proxies.at(*input.proxyId);
    p.proxyId = proxy.id;
    p.proxyMode = proxy.proxy_mode;
    p.requireProxy = true;
    p.proxyHost = proxy.host;
    p.proxyPort = proxy.port;
    p.hasProxyPassword = proxy.has_authentication;
  }
  p.locale = input.locale;
  p.startUrl = TRY(normalize_start_url(input.startUrl));
  p.notes = input.notes;
  p.createdAt = format_rfc3339(now_utc());
  p.updatedAt = p.createdAt;
  return p;
}

LocalApiCreateOutcome create_profile_for_local_api(command::AppContext& app, const BulkImportInput& input,
                                                   bool chromium, std::string_view key_digest,
                                                   std::string_view request_hash) {
  using Kind = LocalApiCreateFailureKind;
  auto fail_with = [](Kind kind, std::string message) {
    return LocalApiCreateOutcome(std::unexpected(LocalApiCreateFailure{kind, std::move(message)}));
  };
  if (auto allowed = access_control::require_access_permission(app, access_control::AccessPermission::ProfileManage);
      !allowed)
    return fail_with(Kind::Internal, allowed.error());
  // The whole check-and-create under both locks, so two requests with one key run one after the other.
  auto operation = app.state<RuntimeState>().acquire_profile_operation_lock();
  if (!operation) return fail_with(Kind::Internal, operation.error());
  auto proxy_lock = proxies::lock_proxy_metadata();
  if (!proxy_lock) return fail_with(Kind::Internal, proxy_lock.error());
  auto workspace = resolve_workspace_dir();
  if (!workspace) return fail_with(Kind::Internal, workspace.error());
  auto records = proxies::load_sorted_proxy_records(*workspace);
  if (!records) return fail_with(Kind::Internal, records.error());
  std::map<std::string, proxies::ProxyRecord> proxies_by_id;
  std::set<std::string> proxy_ids;
  for (auto& record : *records) {
    proxy_ids.insert(record.id);
    proxies_by_id.emplace(record.id, std::move(record));
  }
  if (!is_hex_digest(key_digest)) return fail_with(Kind::Internal, "幂等键摘要格式无效");
  const std::string id = api_create_profile_id(key_digest);
  auto stored = read_profile_store(*workspace);
  if (!stored) return fail_with(Kind::Internal, stored.error());
  const fs::path folder = profiles_root(*workspace) / id;
  const fs::path marker = folder / std::string(kApiCreateMarkerName);

  // Created before: the same request gets the stored profile back, another one is refused.
  if (auto it = std::find_if(stored->begin(), stored->end(), [&](const BrowserProfile& p) { return p.id == id; });
      it != stored->end()) {
    auto hash = read_api_create_marker(marker);
    if (!hash) return fail_with(Kind::Internal, hash.error());
    if (*hash != request_hash) return fail_with(Kind::Conflict, std::string(kKeyUsedOtherwise));
    return LocalApiCreated{*it, true};
  }
  // Cut off after the marker: the same request completes in the folder that is there.
  auto existing = pf::stat_no_follow(folder);
  const bool folder_there = existing.has_value();
  if (!existing && existing.error() != ENOENT) return fail_with(Kind::Internal, "无法读取环境数据目录属性");
  if (folder_there) {
    if (existing->kind != pf::FileKind::Directory || existing->is_reparse_point)
      return fail_with(Kind::Internal, "环境数据目录不是普通本地目录，已拒绝处理");
    if (!pf::stat_no_follow(marker))
      return fail_with(Kind::Internal, "幂等目标目录已存在但缺少创建记录，请先运行诊断或改用新的幂等键");
    auto hash = read_api_create_marker(marker);
    if (!hash) return fail_with(Kind::Internal, hash.error());
    if (*hash != request_hash) return fail_with(Kind::Conflict, std::string(kKeyUsedOtherwise));
  }

  std::set<std::string> names;
  for (const BrowserProfile& p : *stored) names.insert(import_name_key(p.name));
  if (auto valid = validate_import_row(input, names, proxy_ids); !valid)
    return fail_with(valid.error() == "环境名称已存在" ? Kind::Conflict : Kind::InvalidRequest, valid.error());
  if (input.proxyId) {
    if (!proxies_by_id.count(*input.proxyId)) return fail_with(Kind::InvalidRequest, "所选代理不存在");
    if (auto ready = check_proxy_launch_readiness(proxies_by_id.at(*input.proxyId), 1); !ready)
      return fail_with(Kind::InvalidRequest, ready.error());
  }
  auto built = build_api_created_profile(id, input, proxies_by_id);
  if (!built) return fail_with(Kind::InvalidRequest, built.error());
  BrowserProfile record = std::move(*built);
  if (chromium) {
    record.browserEngine = BrowserEngine::Chromium;
    auto kernel = browser_kernel::read_active_kernel_version(*workspace);
    if (!kernel) return fail_with(Kind::Internal, kernel.error());
    record.chromiumKernelVersion = *kernel;
  }

  // The folder only through the store's own rule (a plain 0700 folder, never a link).
  auto dir = profile_data_dir(*workspace, id, true);
  if (!dir) return fail_with(Kind::Internal, "无法创建环境目录：" + dir.error());
  const bool made_folder = !folder_there;
  if (chromium)
    if (auto made = ensure_fingerprint_file(id, record.locale, *dir); !made) return undo(made_folder, *dir, made.error());
  auto text = dump_json_pretty(Json{{"requestHash", std::string(request_hash)}});
  if (!text) return undo(made_folder, *dir, text.error());
  if (auto written = storage::write_json_atomically(*dir / std::string(kApiCreateMarkerName), *text); !written)
    return undo(made_folder, *dir, "无法保存 API 幂等记录：" + written.error());
  stored->push_back(record);
  if (auto saved = write_profile_store(*workspace, *stored); !saved) return undo(made_folder, *dir, saved.error());
  return LocalApiCreated{std::move(record), false};
}

}  // namespace dovevid::profiles
