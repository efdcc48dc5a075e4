/*
 * Creates, lists and revokes temporary sessions held in one lock-guarded list. Creation goes
 * through the permission, the policy file and the input before it makes a token; the list gets the
 * digest and the caller gets the token. Creating, listing and revoking a single session prune the
 * list under the same lock first, so spent sessions neither fill the limit nor appear. Audit
 * events are written after the lock is released, and a failure to write one does not change the
 * result.
 */
#include "api_access/sessions.hpp"

#include <time.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "access_control/access_control.hpp"
#include "api_access/policy.hpp"
#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"

namespace dovevid::api_access {

SessionInstant session_clock_now() { return access_control::boot_clock_now(); }

namespace {



Json string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid;
// initialisation of a function's static is thread-safe.
const record::TypeRef& api_session_input_type() {
  static const record::TypeRef type = [] {
    auto spec = std::make_shared<record::RecordSpec>();
    spec->name = "ApiSessionInput";
    spec->fields = {record::required("label", record::text()),
                    record::required("scopes", record::array_of(record::text())),
                    record::required("durationMinutes", record::u16()),
                    record::required("requestLimit", record::u32()),
                    record::required("allProfileGroups", record::boolean()),
                    record::required("profileGroups", record::array_of(record::text()))};
    return record::record(spec);
  }();
  return type;
}

// The value must already have passed api_session_input_type(): these conversions do not check
// widths themselves, and 65541 would turn into 5 minutes in 16 bits.
ApiSessionInput api_session_input_from_record(const Json& value) {
  return ApiSessionInput{value["label"].get<std::string>(),
                         value["scopes"].get<std::vector<std::string>>(),
                         value["durationMinutes"].get<std::uint16_t>(),
                         value["requestLimit"].get<std::uint32_t>(),
                         value["allProfileGroups"].get<bool>(),
                         value["profileGroups"].get<std::vector<std::string>>()};
}

// Leaves out the token digest and the boot-clock expiry; expiresAt is the wall-clock text and
// decides nothing.
Json api_session_summary_to_json(const ApiSession& session) {
  Json out = Json::object();
  out["id"] = session.id;
  out["label"] = session.label;
  out["scopes"] = string_array(session.scopes);
  out["createdAt"] = session.created_at;
  out["expiresAt"] = session.expires_at;
  out["lastUsedAt"] = session.last_used_at ? Json(*session.last_used_at) : Json(nullptr);
  out["requestCount"] = session.request_count;
  out["requestLimit"] = session.request_limit;
  out["allProfileGroups"] = session.all_profile_groups;
  out["profileGroups"] = string_array(session.profile_groups);
  return out;
}

Json api_session_created_to_json(const ApiSessionCreated& created) {
  Json out = Json::object();
  // Room for both members first: growing the object later would copy the token and free that copy unwiped.
  out.get_ref<Json::object_t&>().reserve(2);
  out["token"] = created.token;
  out["session"] = api_session_summary_to_json(created.session);
  return out;
}

void prune_api_sessions(std::vector<ApiSession>& sessions, SessionInstant now) {
  // Both bounds are inclusive: a session goes at the very instant of its expiry, and one with a
  // limit of 3 goes once its count is 3.
  std::erase_if(sessions, [&](const ApiSession& s) { return s.expiry <= now || s.request_count >= s.request_limit; });
}

Result<ApiSessionCreated> create_api_session(command::AppContext& app, ApiAccessState& state,
                                             const ApiSessionInput& input) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::Secrets));
  auto root = TRY(cloud_account::resolve_workspace_dir());
  // Read afresh for this call, so a policy changed a moment ago already applies, and a file that
  // cannot be read stops the creation.
  ApiAccessPolicy policy = TRY(load_api_access_policy(root));
  if (!policy.enabled) return fail("本地 API 已停用，不能创建会话");
  if (input.duration_minutes < 5 || input.duration_minutes > policy.max_session_minutes)
    return fail(format_message("API 会话时长必须为 {}—{} 分钟", 5, policy.max_session_minutes));
  if (input.request_limit < 1 || input.request_limit > 10000)
    return fail(format_message("API 会话请求预算必须为 {}—{} 次", 1, 10000));
  // These checks stand before the token is made, so refused input produces no secret.
  std::vector<std::string> groups = TRY(validate_api_profile_groups(input.all_profile_groups, input.profile_groups));
  std::string label = TRY(validate_api_label(input.label));
  std::vector<std::string> scopes = TRY(validate_api_scopes(input.scopes));

  std::string token = TRY(new_bearer_secret("qvs_"));
  // Whatever way this ends, the token in this frame is wiped; the value returned holds its own copy.
  struct WipeToken {
    // A reference, so this object must be declared after the token: locals are destroyed in
    // reverse order, and the wipe has to run while the string still exists.
    std::string& token;
    ~WipeToken() { wipe_string(token); }
  } wipe_token{token};
  ApiSession session;
  session.token_digest = sha256(token);
  const SessionInstant mono = state.now();
  // One wall reading serves both texts, so they lie exactly one lifetime apart; the boot-clock
  // reading beside it sets the real expiry.
  const UtcTime wall = now_utc();
  const auto lifetime = std::chrono::minutes(input.duration_minutes);
  session.id = new_uuid_v4();
  session.label = std::move(label);
  session.scopes = std::move(scopes);
  session.created_at = format_rfc3339(wall);
  session.expires_at = format_rfc3339(wall + lifetime);
  session.profile_groups = std::move(groups);
  session.request_limit = input.request_limit;
  session.all_profile_groups = input.all_profile_groups;
  session.expiry = mono + std::chrono::duration_cast<SessionInstant>(lifetime);
  {
    // Counting and adding share one lock; otherwise two creations at once could both take the last
    // free place.
    auto list = TRY(state.sessions.lock(kSessionLockMessage));
    // The clock is read again here, because time may have passed while waiting for the lock.
    prune_api_sessions(*list, state.now());
    // With a limit of 10, nine live sessions let a tenth in and ten refuse the next. A limit
    // lowered below the present count ends no session; it blocks new ones until enough are gone.
    if (list->size() >= policy.max_active_sessions)
      return fail(format_message("API 活跃会话已达 {} 个上限，请先撤销或等待过期", policy.max_active_sessions));
    // Copied, not moved: the audit event and the return value below still use the session.
    list->push_back(session);
  }
  std::string scope_text = input.all_profile_groups ? std::string("全部环境组")
                                                    : format_message("{} 个指定环境组", session.profile_groups.size());
  (void)audit::append_audit_event(
      "desktop", "create-api-session", session.id, true,
      format_message("已创建 {} 分钟、最多 {} 次请求、{}的有界本地 API 会话", input.duration_minutes,
                     input.request_limit, scope_text));
  return ApiSessionCreated{token, std::move(session)};
}

Result<std::vector<ApiSession>> snapshot_api_sessions(ApiAccessState& state) {
  std::vector<ApiSession> copy;
  {
    auto list = TRY(state.sessions.lock(kSessionLockMessage));
    prune_api_sessions(*list, state.now());
    // Copied so that the sorting below runs without the lock.
    copy = *list;
  }
  std::sort(copy.begin(), copy.end(), [](const ApiSession& a, const ApiSession& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id < b.id;
  });
  return copy;
}

Result<bool> revoke_api_session(command::AppContext& app, ApiAccessState& state, std::string_view session_id) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::Secrets));
  // Text that is no UUID is an error; a well-formed id that matches no session gives false.
  if (!parse_uuid_text(session_id)) return fail("API 会话 ID 无效");
  bool removed = false;
  {
    auto list = TRY(state.sessions.lock(kSessionLockMessage));
    // Pruning first means that a session already expired or spent is reported as not removed, and
    // no revocation is audited for it.
    prune_api_sessions(*list, state.now());
    removed = std::erase_if(*list, [&](const ApiSession& s) { return s.id == session_id; }) > 0;
  }
  if (removed)
    (void)audit::append_audit_event("desktop", "revoke-api-session", std::string(session_id), true,
                                    "本地 API 会话已撤销");
  return removed;
}

Result<std::uint64_t> revoke_all_api_sessions(command::AppContext& app, ApiAccessState& state) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::Secrets));
  // Nothing is pruned beforehand, so the number may include sessions that had expired but were
  // still listed. The event is written even when it is 0.
  std::uint64_t removed = clear_api_sessions(state);
  (void)audit::append_audit_event("desktop", "revoke-all-api-sessions", std::nullopt, true,
                                  format_message("已撤销 {} 个本地 API 会话", removed));
  return removed;
}

// Asks for no permission itself; revoke_all_api_sessions does that before calling it.
std::uint64_t clear_api_sessions(ApiAccessState& state) {
  auto list = state.sessions.lock_even_if_poisoned();
  std::uint64_t count = list->size();
  list->clear();
  // Healed after the list is emptied, so whatever a failed thread left half changed is gone before
  // ordinary locking works again.
  list.clear_poison();
  return count;
}

bool check_api_session_poison_recovery() {
  ApiAccessState state;
  std::thread poisoner([&state] {
    pthread_setname_np(pthread_self(), "dovevid-poison-s");
    try {
      auto list = state.sessions.lock(kSessionLockMessage);
      // Thrown while the guard is alive, so that unwinding releases the lock during an exception.
      // If the lock is refused nothing is thrown, and the check after the join returns false.
      if (list) throw std::runtime_error("controlled API session clear smoke poison");
    } catch (const std::exception&) {
      // The thread ends abnormally while it holds the lock; the lock remembers that.
    }
  });
  poisoner.join();
  // Without this test the check could pass on a lock that had not been poisoned at all.
  if (!state.sessions.is_poisoned()) return false;
  if (clear_api_sessions(state) != 0) return false;
  if (state.sessions.is_poisoned()) return false;
  auto list = state.sessions.lock(kSessionLockMessage);
  return list && (*list)->empty();
}

}  // namespace dovevid::api_access
