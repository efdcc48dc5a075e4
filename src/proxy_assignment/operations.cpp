/*
 * Serves the preview, the commit and the exit-conflict audit for assigning pool proxies to
 * existing profiles. Each command loads the profiles, refreshes their running flags, reads the
 * proxies under the metadata lock and hands both lists to a planner or scanner. The commit does
 * not accept a plan from its caller: it plans again from current state and goes on only if the new
 * token equals the one presented. apply_proxy_assignments then rewrites the profile file, reads it
 * back, checks each binding and finally deletes the passwords that the pool credentials replace.
 */
#include "proxy_assignment/operations.hpp"

#include <unordered_map>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "profiles/bulk_runs.hpp"
#include "profiles/profile_credentials.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "proxies/proxy_store.hpp"

namespace dovevid::proxy_assignment {

namespace fs = std::filesystem;
using access_control::AccessPermission;
using profiles::BrowserProfile;
using proxies::ProxyRecord;

namespace {

// What the two commands and the audit load: the profiles with fresh running flags, then (under the proxy
// metadata lock the caller holds) the proxies with their assignment counts.
struct PoolState {
  fs::path workspace;
  std::vector<BrowserProfile> profiles;
  std::vector<ProxyRecord> proxies;
};

// Leaves proxies empty on purpose: each caller fills it after taking the metadata lock. The
// running flags are refreshed on the loaded list, so the load has to come first.
Result<PoolState> load_profiles_state(command::AppContext& app) {
  PoolState s;
  s.workspace = TRY(profiles::resolve_workspace_dir());
  s.profiles = TRY(profiles::load_workspace_profiles(app));
  TRY(profiles::reconcile_runtime_for_workspace(app, s.profiles));
  return s;
}

// Compares every binding field that apply_proxy_assignments sets. A username must be absent
// because a pool binding does not keep one in the profile, and a profile marked as running never
// matches.
bool binding_matches(const BrowserProfile& p, const ProxyRecord& proxy) {
  return !p.running && p.proxyId == proxy.id && p.proxyMode == proxy.proxy_mode && p.proxyHost == proxy.host &&
         p.proxyPort == proxy.port && p.proxyUsername.empty() && p.hasProxyPassword == proxy.has_authentication;
}

// The templates differ in their number of slots: the conflict text takes two values, the others
// one. With no default case, a compiler can warn when a new mode is not handled here.
std::string_view audit_template(ProxyAssignmentStrategy s) {
  const bool unique = s.policy == ProxyAssignmentPolicy::UniqueConfirmedExit;
  switch (s.mode) {
    case ProxyAssignmentMode::FillUnassigned:
      return unique ? "已为 {} 个环境分配独立出口代理" : "已为 {} 个环境分配在线代理";
    case ProxyAssignmentMode::ReplaceUnavailable:
      return unique ? "已为 {} 个环境按独立出口替换异常代理" : "已为 {} 个环境替换异常代理";
    case ProxyAssignmentMode::ResolveExitConflicts:
      break;
  }
  return "已修复 {} 个出口冲突，{} 个环境保持原独立出口";
}

// The arguments must fit the slots of audit_template, so change both together. Resolving conflicts
// with 2 replaced and 3 unchanged profiles yields "已修复 2 个出口冲突，3 个环境保持原独立出口".
std::string audit_message(ProxyAssignmentStrategy s, const ProxyAssignmentPreview& plan) {
  switch (s.mode) {
    case ProxyAssignmentMode::FillUnassigned:
      return format_message(audit_template(s), plan.assignable);
    case ProxyAssignmentMode::ReplaceUnavailable:
      return format_message(audit_template(s), plan.replacedProfiles);
    case ProxyAssignmentMode::ResolveExitConflicts:
      break;
  }
  return format_message(audit_template(s), plan.replacedProfiles, plan.unchangedProfiles);
}


}  // namespace

// Expects the complete profile list, because the list replaces the whole file, and expects the
// caller to hold the locks. An unknown id in a pair fails before anything is written; errors from
// the later checks are returned with the new file already in place.
Result<AppliedProxyAssignments> apply_proxy_assignments(const fs::path& dir, std::vector<BrowserProfile> list,
                                                        const std::vector<ProxyRecord>& proxy_list,
                                                        const ProxyAssignmentPreview& plan) {
  std::unordered_map<std::string, BrowserProfile*> by_id;
  // The map points into list, so no profile may be added, removed or moved while it is in use.
  for (auto& p : list) by_id.emplace(p.id, &p);
  std::unordered_map<std::string, const ProxyRecord*> proxy_by_id;
  for (const auto& r : proxy_list) proxy_by_id.emplace(r.id, &r);

  // Taken once, so all profiles changed by one commit share the same update time.
  const std::string stamp = format_rfc3339(now_utc());
  for (const auto& pair : plan.pairs) {
    auto p = by_id.find(pair.profileId);
    if (p == by_id.end()) return fail(std::string("环境不存在"));
    auto r = proxy_by_id.find(pair.proxyId);
    if (r == proxy_by_id.end()) return fail(std::string("代理不存在"));
    BrowserProfile& profile = *p->second;
    const ProxyRecord& proxy = *r->second;
    profile.proxyId = proxy.id;
    profile.proxyMode = proxy.proxy_mode;
    profile.proxyHost = proxy.host;
    profile.proxyPort = proxy.port;
    profile.proxyUsername.clear();
    profile.hasProxyPassword = proxy.has_authentication;
    profile.updatedAt = stamp;
  }
  // Clears the flag on the whole list, not just the paired profiles, since all of it is written;
  // binding_matches would also refuse a profile still marked as running.
  for (auto& p : list) p.running = false;

  // The file is written before any password goes: a crash in between leaves a password nobody uses, never a
  // profile that points at a password already gone.
  TRY(profiles::write_profile_store(dir, list));
  // Comparing the complete list also catches a change to a profile that the plan never touched.
  auto reread = TRY(profiles::read_profile_store(dir));
  if (reread != list) return fail(std::string("代理分配写入后的环境配置与预期不一致，请刷新并运行系统诊断"));

  AppliedProxyAssignments out;
  // Receipts are built from what was read back, not from the list in memory, and keep the order of
  // the pairs.
  for (const auto& pair : plan.pairs) {
    const BrowserProfile* found = nullptr;
    for (const auto& p : reread)
      if (p.id == pair.profileId) found = &p;
    if (!found) return fail(std::string("代理分配写入后环境已不存在"));
    auto r = proxy_by_id.find(pair.proxyId);
    if (r == proxy_by_id.end()) return fail(std::string("代理分配写入后代理已不存在"));
    if (!binding_matches(*found, *r->second))
      return fail(std::string("代理分配写入后绑定状态与预期不一致，请刷新并运行系统诊断"));
    out.receipts.push_back({pair.profileId, pair.proxyId});
  }
  // Each pair yields one receipt, so this ties the pairs to the plan's own count: 2 pairs with
  // assignable at 3 would fail.
  if (out.receipts.size() != plan.assignable)
    return fail(std::string("代理分配写入后回执分区无效，请刷新并运行系统诊断"));

  // The paired profiles now take their credentials from the pool; their own passwords are no longer used.
  bool all_removed = true;
  // Keeps going after a failed deletion so that the remaining passwords are still attempted, then
  // reports one error for the lot.
  for (const auto& pair : plan.pairs)
    if (!profiles::delete_profile_proxy_password(pair.profileId)) all_removed = false;
  if (!all_removed) return fail(std::string("代理分配写入后旧环境代理凭据仍然存在，请运行系统诊断"));
  out.profiles = std::move(reread);
  return out;
}

// Takes the metadata lock but not the profile operation lock, and stores no assignment. The token
// in the returned plan is what the commit must present.
Result<Json> preview_proxy_assignments(command::AppContext& app, const std::vector<std::string>& ids,
                                       std::string_view request_id, std::uint64_t expected_target_count,
                                       ProxyAssignmentStrategy strategy) {
  TRY(validate_proxy_assignment_request(request_id, ids.size(), expected_target_count));
  auto unique_ids = TRY(profiles::validate_bulk_profile_ids(ids));
  // The raw count was checked above; this checks the ids that remain after validation. If 3 are
  // expected and only 2 remain, the request is refused instead of quietly covering fewer profiles.
  if (unique_ids.size() != expected_target_count) return fail(std::string("代理分配目标包含重复项"));
  auto state = TRY(load_profiles_state(app));
  auto proxy_lock = TRY(proxies::lock_proxy_metadata());
  state.proxies = TRY(proxies::load_sorted_proxy_records(state.workspace));
  auto ready = TRY(proxy_assignment_candidates(state.proxies));
  auto plan = TRY(plan_proxy_assignments(state.profiles, state.proxies, ready, unique_ids, request_id, strategy));
  return to_json(plan);
}

// Checks on the request alone come first, then the permission, and only then the locks, so a
// malformed request neither waits for nor holds up other work.
Result<Json> commit_proxy_assignments(command::AppContext& app, const std::vector<std::string>& ids,
                                      std::string_view request_id, std::uint64_t expected_target_count,
                                      std::string_view expected_preview_token, ProxyAssignmentStrategy strategy) {
  TRY(validate_proxy_assignment_request(request_id, ids.size(), expected_target_count));
  // Only upper-case hex digits pass, so a token must be sent back exactly as the preview gave it.
  if (!is_upper_hex_text(expected_preview_token, 64)) return fail(std::string("代理分配预检令牌无效"));
  auto unique_ids = TRY(profiles::validate_bulk_profile_ids(ids));
  if (unique_ids.size() != expected_target_count) return fail(std::string("代理分配目标包含重复项"));
  TRY(access_control::require_access_permission(app, AccessPermission::ProfileManage));

  // Both locks are taken before any state is loaded and stay in local variables until the return,
  // so planning, writing and review see the same state. The audit takes them in this order too;
  // reversing it in one place could deadlock.
  auto operation = TRY(app.state<profiles::RuntimeState>().acquire_profile_operation_lock());
  auto proxy_lock = TRY(proxies::lock_proxy_metadata());
  auto state = TRY(load_profiles_state(app));
  state.proxies = TRY(proxies::load_sorted_proxy_records(state.workspace));
  auto ready = TRY(proxy_assignment_candidates(state.proxies));
  auto plan = TRY(plan_proxy_assignments(state.profiles, state.proxies, ready, unique_ids, request_id, strategy));
  if (plan.previewToken != expected_preview_token)
    return fail(std::string("环境或代理状态在预览后发生变化，请重新预览"));
  // All or nothing: with 5 requested, 3 assignable and 2 unchanged pass, while 3 and 1 are
  // refused.
  if (plan.blocked != 0 || plan.unassignedProfiles != 0 || plan.assignable + plan.unchangedProfiles != plan.requested)
    return fail(std::string("当前预览包含阻塞项，必须全部可分配后才能提交"));
  // With every target unchanged the sum above still holds (0 + 5 = 5), so a repair with nothing to
  // do needs its own refusal.
  if (strategy.mode == ProxyAssignmentMode::ResolveExitConflicts && plan.assignable == 0)
    return fail(std::string("所选环境的代理池出口已经独立，无需修复"));

  // state.profiles is moved from here, so later steps must use applied.profiles, the list read
  // back from disk.
  auto applied = TRY(apply_proxy_assignments(state.workspace, std::move(state.profiles), state.proxies, plan));
  const bool unique = strategy.policy == ProxyAssignmentPolicy::UniqueConfirmedExit;
  // Runs on the stored result, so an error here reaches the caller after the assignment was
  // written and before the audit line is added.
  if (unique) TRY(review_independent_exits(applied.profiles, state.proxies, plan.requestedIds));
  // A lost audit line does not undo a written assignment.
  (void)audit::append_audit_event("desktop", "assign-proxy-pool", std::nullopt, true, audit_message(strategy, plan));

  Json assignments = Json::array();
  for (const auto& r : applied.receipts) {
    Json a = Json::object();
    a["profileId"] = r.profileId;
    a["proxyId"] = r.proxyId;
    assignments.push_back(std::move(a));
  }
  Json j = Json::object();
  j["formatVersion"] = 4;
  j["appVersion"] = std::string(kAppVersion);
  j["generatedAt"] = format_rfc3339(now_utc());
  j["requestId"] = std::string(request_id);
  j["mode"] = std::string(mode_word(strategy.mode));
  j["policy"] = std::string(policy_word(strategy.policy));
  j["requestedIds"] = Json(plan.requestedIds);
  j["previewToken"] = std::string(expected_preview_token);
  j["assigned"] = applied.receipts.size();
  j["replaced"] = plan.replacedProfiles;
  j["unchanged"] = plan.unchangedProfiles;
  j["assignments"] = std::move(assignments);
  // These two can be set outright because a mismatch in the file or in a binding has already
  // returned an error. The exit flag instead follows the policy, as the exit review runs only for
  // the unique one.
  j["persistedStateVerified"] = true;
  j["proxyStateVerified"] = true;
  j["uniqueExitStateVerified"] = unique;
  return j;
}

// Holds both locks while loading, so a commit cannot change bindings between reading the profiles
// and reading the proxies.
Result<Json> audit_proxy_exit_conflicts(command::AppContext& app, std::string_view request_id) {
  auto operation = TRY(app.state<profiles::RuntimeState>().acquire_profile_operation_lock());
  auto proxy_lock = TRY(proxies::lock_proxy_metadata());
  auto state = TRY(load_profiles_state(app));
  state.proxies = TRY(proxies::load_sorted_proxy_records(state.workspace));
  return to_json(TRY(scan_proxy_exit_conflicts(state.profiles, state.proxies, request_id)));
}

}  // namespace dovevid::proxy_assignment
