#include "profiles/profile_operations.hpp"

#include <algorithm>
#include <mutex>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "browser_kernel/activation.hpp"
#include "platform/tree.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/fingerprint.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "profiles/views.hpp"
#include "proxies/credential_recovery.hpp"
#include "proxies/proxy_store.hpp"

namespace dovevid::profiles {
namespace fs = std::filesystem;

// ----- Credential journal and roll-back -----

std::string record_credential_rollback_failure(const fs::path& dir, std::string_view message, std::uint64_t n) {
  if (auto recorded = proxies::record_credential_recovery_failures(dir, n); !recorded)
    return fmt::format("{}；严重：{} 条环境代理凭据未能回滚，且{}；请立即重新填写原凭据", message, n, recorded.error());
  return fmt::format("{}；严重：{} 条环境代理凭据未能回滚，恢复告警已写入诊断；请立即重新填写原凭据", message, n);
}

std::string queue_credential_cleanup(const fs::path& dir, std::string_view profile_id, std::string_view message) {
  auto queued = add_to_credential_cleanup_queue(dir, {std::string(profile_id)});
  std::string m = record_credential_rollback_failure(dir, message, 1);
  if (queued) return m + "；孤儿凭据已加入本地自动清理队列，重启或在诊断页重试";
  return m + "；严重：孤儿凭据未能加入清理队列：" + queued.error();
}

std::string cleanup_profile_credentials(const fs::path& dir, std::string_view message, CredentialJournal& journal) {
  std::uint64_t failed = 0;
  std::vector<std::string> orphans;
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
    if (it->previous) {
      if (!store_profile_proxy_password(it->profileId, it->previous->view())) ++failed;
      it->previous->wipe();
    } else if (!delete_profile_proxy_password(it->profileId)) {
      ++failed;
      orphans.push_back(it->profileId);
    }
  }
  journal.clear();
  if (failed == 0) return std::string(message);
  std::string note;
  if (!orphans.empty()) {
    auto added = add_to_credential_cleanup_queue(dir, orphans);
    std::vector<std::string> distinct = orphans;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (added && *added == distinct.size())
      note = fmt::format("；{} 条孤儿环境凭据已加入自动清理队列", orphans.size());
    else
      note = fmt::format("；严重：{} 条孤儿环境凭据未能原子加入自动清理队列", orphans.size());
  }
  return record_credential_rollback_failure(dir, std::string(message) + note, failed);
}

Result<CredentialJournal> remove_profile_credentials(const fs::path& dir, const std::vector<std::string>& ids) {
  CredentialJournal journal;
  for (const auto& id : ids) {
    auto read = read_profile_proxy_password(id);
    if (!read) return fail(cleanup_profile_credentials(dir, read.error(), journal));
    if (!*read) continue;
    if (auto removed = delete_profile_proxy_password(id); !removed) {
      (*read)->wipe();
      return fail(cleanup_profile_credentials(dir, removed.error(), journal));
    }
    journal.push_back({id, std::move(*read)});
  }
  return journal;
}

// ----- Bound proxies -----

namespace {

std::mutex g_readiness_mutex;
ProxyLaunchReadinessCheck g_readiness;

Status readiness_stand_in(const proxies::ProxyRecord&, std::uint64_t) {
  return fail(std::string("代理可用性规则尚不可用，已拒绝绑定代理"));
}

}  // namespace

void install_proxy_launch_readiness_check(ProxyLaunchReadinessCheck check) {
  std::lock_guard<std::mutex> lock(g_readiness_mutex);
  g_readiness = std::move(check);
}

Status check_proxy_launch_readiness(const proxies::ProxyRecord& record, std::uint64_t additional) {
  ProxyLaunchReadinessCheck check;
  {
    std::lock_guard<std::mutex> lock(g_readiness_mutex);
    check = g_readiness;
  }
  return check ? check(record, additional) : readiness_stand_in(record, additional);
}

Result<proxies::ProxyRecord> find_proxy_record(const fs::path& workspace, std::string_view proxy_id) {
  auto records = TRY(proxies::load_sorted_proxy_records(workspace));
  for (auto& r : records)
    if (r.id == proxy_id) return std::move(r);
  return fail(std::string("代理不存在"));
}

// ----- Create, update, duplicate -----

namespace {

using access_control::AccessPermission;

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

void copy_bound_proxy(BrowserProfile& p, const proxies::ProxyRecord& proxy) {
  p.proxyMode = proxy.proxy_mode;
  p.proxyHost = proxy.host;
  p.proxyPort = proxy.port;
  p.proxyUsername.clear();
  p.hasProxyPassword = proxy.has_authentication;
}

// A provisional data folder goes with everything in it; its own failure leaves nothing more to report.
void remove_provisional_dir(const fs::path& dir) { (void)platform::remove_tree_no_follow(dir); }

// The companions of a new record (data folder, fingerprint, password), made before the save and undone when
// anything after them fails.
Status prepare_new_profile_companions(const fs::path& workspace, const BrowserProfile& record,
                                      std::string_view password, bool store_password, fs::path& data_dir) {
  data_dir = TRY(profile_data_dir(workspace, record.id, true));
  if (record.browserEngine == BrowserEngine::Chromium) {
    if (auto made = ensure_fingerprint_file(record.id, record.locale, data_dir); !made) {
      remove_provisional_dir(data_dir);
      return fail(made.error());
    }
  }
  if (store_password) {
    if (auto stored = store_profile_proxy_password(record.id, password); !stored) {
      remove_provisional_dir(data_dir);
      return fail(stored.error());
    }
  }
  return ok();
}

// A failed save of a new record: the fresh entry first, then the folder.
std::string undo_new_profile(const fs::path& workspace, const BrowserProfile& record, bool password_stored,
                             const fs::path& data_dir, std::string save_message, std::string_view not_saved_note) {
  std::optional<std::string> removal_error;
  if (password_stored) {
    if (auto removed = delete_profile_proxy_password(record.id); !removed) removal_error = removed.error();
  }
  remove_provisional_dir(data_dir);
  if (!removal_error) return save_message;
  return queue_credential_cleanup(workspace, record.id, save_message + std::string(not_saved_note) + *removal_error);
}

std::vector<BrowserProfile>::iterator find_exact(std::vector<BrowserProfile>& list, std::string_view id) {
  return std::find_if(list.begin(), list.end(), [&](const BrowserProfile& p) { return p.id == id; });
}

}  // namespace

Result<Json> create_profile(command::AppContext& app, const ProfileDraft& draft,
                            const std::optional<std::string>& kernel_slot) {
  TRY(access_control::require_access_permission(app, AccessPermission::ProfileManage));
  TRY(validate_fingerprint_settings(draft, draft.proxyPassword));
  auto proxy_id = trimmed_draft_proxy_id(draft);
  if (!proxy_id && draft.proxyMode != "none" && is_blank(draft.proxyUsername) != draft.proxyPassword.empty())
    return fail(std::string("新建认证代理环境时必须同时填写账号和密码"));
  auto& state = app.state<RuntimeState>();
  auto operation = TRY(state.acquire_profile_operation_lock());
  std::optional<proxies::ProxyMetadataGuard> proxy_lock;
  if (proxy_id) proxy_lock.emplace(TRY(proxies::lock_proxy_metadata()));
  auto workspace = TRY(resolve_workspace_dir());
  std::optional<proxies::ProxyRecord> proxy;
  if (proxy_id) {
    proxy = TRY(find_proxy_record(workspace, *proxy_id));
    TRY(check_proxy_launch_readiness(*proxy, 1));
  }

  BrowserProfile record;
  record.id = new_uuid_v4();
  apply_profile_draft(record, draft);
  record.createdAt = format_rfc3339(now_utc());
  record.updatedAt = record.createdAt;
  if (record.browserEngine == BrowserEngine::Chromium) {
    if (kernel_slot) {
      TRY(browser_kernel::pin_profile_kernel_version(workspace, *kernel_slot));
      record.chromiumKernelVersion = *kernel_slot;
    } else {
      record.chromiumKernelVersion = TRY(browser_kernel::read_active_kernel_version(workspace));
    }
  } else if (kernel_slot) {
    return fail(std::string("只有Dovevid Chromium 环境可以选择内核版本"));
  }
  if (proxy) copy_bound_proxy(record, *proxy);

  auto list = TRY(load_workspace_profiles(app));
  bool store_password = !record.proxyId && record.proxyMode != "none" && !draft.proxyPassword.empty();
  if (store_password) TRY(check_credential_cleanup_queue_room(workspace));
  fs::path data_dir;
  TRY(prepare_new_profile_companions(workspace, record, draft.proxyPassword, store_password, data_dir));
  if (store_password) record.hasProxyPassword = true;

  list.push_back(record);
  if (auto saved = save_workspace_profiles(app, list); !saved)
    return fail(undo_new_profile(workspace, record, store_password, data_dir, saved.error(),
                                 "；新环境未保存，临时系统凭据清理失败："));
  proxy_lock.reset();
  return verify_profile_write(app, state, "create", std::nullopt, record);
}

Result<Json> update_profile(command::AppContext& app, std::string_view id, const ProfileDraft& draft) {
  TRY(access_control::require_access_permission(app, AccessPermission::ProfileManage));
  TRY(validate_fingerprint_settings(draft, draft.proxyPassword));
  auto& state = app.state<RuntimeState>();
  auto operation = TRY(state.acquire_profile_operation_lock());
  auto workspace = TRY(resolve_workspace_dir());
  auto proxy_id = trimmed_draft_proxy_id(draft);
  std::optional<proxies::ProxyMetadataGuard> proxy_lock;
  std::optional<proxies::ProxyRecord> proxy;
  if (proxy_id) {
    proxy_lock.emplace(TRY(proxies::lock_proxy_metadata()));
    proxy = TRY(find_proxy_record(workspace, *proxy_id));
  }
  if (TRY(state.is_profile_running(id))) return fail(std::string("请先停止环境再修改配置"));
  auto list = TRY(load_workspace_profiles(app));
  auto it = find_exact(list, id);
  if (it == list.end()) return fail(std::string("环境不存在"));
  if (proxy) TRY(check_proxy_launch_readiness(*proxy, it->proxyId == proxy->id ? 0 : 1));
  auto current = TRY(read_profile_proxy_password(it->id));

  BrowserProfile record = *it;
  apply_profile_draft(record, draft);
  record.updatedAt = format_rfc3339(now_utc());
  record.running = false;

  // What happens to the keyring entry, by the table of the editor: remove it, keep it or write the new one.
  enum class Entry { Remove, Keep, Write } action = Entry::Keep;
  const std::string& fresh = draft.proxyPassword;
  if (proxy) {
    copy_bound_proxy(record, *proxy);
    action = Entry::Remove;
  } else if (record.proxyMode == "none") {
    action = Entry::Remove;
    record.hasProxyPassword = false;
  } else if (record.proxyUsername.empty()) {
    if (!fresh.empty()) return fail(std::string("填写代理密码时必须同时填写账号"));
    action = Entry::Remove;
    record.hasProxyPassword = false;
  } else if (fresh.empty()) {
    if (!current) return fail(std::string("认证代理密码不存在，请重新填写"));
    record.hasProxyPassword = true;
  } else if (current && *current == fresh) {
    record.hasProxyPassword = true;
  } else {
    if (!current) {
      TRY(check_credential_profile_id(record.id));
      TRY(check_credential_cleanup_queue_room(workspace));
    }
    action = Entry::Write;
    record.hasProxyPassword = true;
  }

  CredentialJournal journal;
  if (action == Entry::Remove && current) {
    TRY(delete_profile_proxy_password(record.id));
    journal.push_back({record.id, std::move(current)});
  } else if (action == Entry::Write) {
    TRY(store_profile_proxy_password(record.id, fresh));
    journal.push_back({record.id, std::move(current)});
  }

  *it = record;
  if (auto saved = save_workspace_profiles(app, list); !saved) {
    if (journal.empty()) return fail(saved.error());
    return fail(cleanup_profile_credentials(workspace, saved.error(), journal));
  }
  for (auto& entry : journal)
    if (entry.previous) entry.previous->wipe();
  proxy_lock.reset();
  return verify_profile_write(app, state, "update", std::string(id), record);
}

Result<Json> duplicate_profile(command::AppContext& app, std::string_view id) {
  TRY(access_control::require_access_permission(app, AccessPermission::ProfileManage));
  auto& state = app.state<RuntimeState>();
  auto operation = TRY(state.acquire_profile_operation_lock());
  auto workspace = TRY(resolve_workspace_dir());
  auto list = TRY(load_workspace_profiles(app));
  auto it = find_exact(list, id);
  if (it == list.end()) return fail(std::string("环境不存在"));

  BrowserProfile copy = *it;
  copy.id = new_uuid_v4();
  copy.name = it->name + " 副本";
  copy.createdAt = format_rfc3339(now_utc());
  copy.updatedAt = copy.createdAt;
  copy.lastOpenedAt.reset();
  copy.favorite = false;
  copy.running = false;

  std::optional<ProfileSecret> password;
  if (!copy.proxyId && copy.hasProxyPassword) {
    password = TRY(read_profile_proxy_password(it->id));
    if (!password) return fail(std::string("源环境的系统代理密码缺失，无法安全复制；请先修复或移除认证配置"));
    TRY(check_credential_cleanup_queue_room(workspace));
  }
  fs::path data_dir;
  TRY(prepare_new_profile_companions(workspace, copy, password ? password->view() : std::string_view{},
                                     password.has_value(), data_dir));
  if (password) password->wipe();

  list.push_back(copy);
  if (auto saved = save_workspace_profiles(app, list); !saved)
    return fail(undo_new_profile(workspace, copy, password.has_value(), data_dir, saved.error(),
                                 "；环境副本未保存，临时系统凭据清理失败："));
  return verify_profile_write(app, state, "duplicate", std::string(id), copy);
}

}  // namespace dovevid::profiles

// ----- List and flags -----

namespace dovevid::profiles {

Result<Json> list_profiles(command::AppContext& app) {
  auto workspace = TRY(resolve_workspace_dir());
  auto views = TRY(list_profile_views(workspace, app.state<RuntimeState>()));
  Json list = Json::array();
  for (const auto& v : views) list.push_back(to_json(v));
  Json o = Json::object();
  o["formatVersion"] = 3;
  o["generatedAt"] = format_rfc3339(now_utc());
  o["total"] = views.size();
  o["profiles"] = std::move(list);
  return o;
}

namespace {

// The body both flag commands share: the record found by id, the flag written only when it changes.
Result<Json> set_profile_flag(command::AppContext& app, RuntimeState& state, std::string_view id,
                              std::string_view action, bool BrowserProfile::*flag, bool value) {
  auto workspace = TRY(resolve_workspace_dir());
  if (!is_valid_profile_id(id)) return fail(std::string("环境 ID 无效"));
  auto list = TRY(read_profile_store(workspace));
  auto it = find_exact(list, id);
  if (it == list.end()) return fail(std::string("环境不存在"));
  if ((*it).*flag != value) {
    (*it).*flag = value;
    it->updatedAt = format_rfc3339(now_utc());
    TRY(write_profile_store(workspace, list));
  }
  return verify_profile_write(app, state, action, std::string(id), *it);
}

}  // namespace

Result<Json> set_profile_favorite(command::AppContext& app, std::string_view id, bool favorite) {
  TRY(access_control::require_access_permission(app, AccessPermission::ProfileManage));
  auto& state = app.state<RuntimeState>();
  auto operation = TRY(state.acquire_profile_operation_lock());
  auto receipt = TRY(set_profile_flag(app, state, id, "favorite", &BrowserProfile::favorite, favorite));
  (void)audit::append_audit_event("desktop", "set-profile-favorite", id, true,
                                  favorite ? "环境已加入收藏" : "环境已取消收藏");
  return receipt;
}

Result<Json> set_profile_launch_paused(command::AppContext& app, std::string_view id, bool launch_paused) {
  TRY(access_control::require_access_permission(app, AccessPermission::ProfileManage));
  auto& state = app.state<RuntimeState>();
  auto operation = TRY(state.acquire_profile_operation_lock());
  if (launch_paused && TRY(state.is_profile_running(id))) return fail(std::string("请先停止环境再暂停"));
  auto receipt = TRY(set_profile_flag(app, state, id, "launch-pause", &BrowserProfile::launchPaused, launch_paused));
  (void)audit::append_audit_event("desktop", "set-profile-launch-paused", id, true,
                                  launch_paused ? "环境已暂停" : "环境已恢复");
  return receipt;
}

}  // namespace dovevid::profiles
