/*
 * Launches or stops one profile or a batch for an authenticated caller and answers with the
 * outcome. Both handlers check the shape of the request first, then take the profile-operation
 * lock, then check what the caller may touch, and act last. With an idempotency key a receipt is
 * reserved before acting, identified by a digest of caller and key and tied to a second digest of
 * what was asked. The outcome of that reservation decides whether the action runs or an earlier
 * result is answered. Without a key no receipt is reserved, so a repeated request acts again.
 */
#include "local_api/action_routes.hpp"

#include <set>

#include "audit/audit_log.hpp"
#include "base/json.hpp"
#include "base/encoding.hpp"
#include "config/app_config.hpp"
#include "local_api/create_route.hpp"
#include "local_api/read_routes.hpp"
#include "operation_history/receipts.hpp"
#include "operation_history/tasks.hpp"
#include "profiles/bulk_runs.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/profile_launch.hpp"
#include "profiles/runtime_state.hpp"
#include "profiles/views.hpp"

namespace dovevid::local_api {
using nlohmann::json;
using operation_history::IdempotentOutcome;

namespace {

// Each label is the first field of its hash, which keeps key digests and request digests apart.
// Changing a label changes the digests, so receipts already stored would no longer match.
constexpr std::string_view kKeyLabel = "dovevid-api-profile-action-idempotency-key-v1";
constexpr std::string_view kRequestLabel = "dovevid-api-profile-action-idempotency-request-v1";
// Shared by both 403 answers of the single-profile route, so their texts cannot drift apart.
constexpr std::string_view kGroupRefused = "session is not authorized for this profile group";

// Upper-case digits are refused because the revision is later compared byte for byte; "A" repeated
// 64 times gets a 400 here instead of a misleading 412.
bool is_lower_hex_64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The raw digest bytes, not hex. The view points into the caller, which must outlive it.
std::string_view subject_bytes(const api_access::ApiPrincipal& caller) {
  return {reinterpret_cast<const char*>(caller.subject_digest.data()), caller.subject_digest.size()};
}

// Ends the hash, so the state takes no more fields afterwards. The 32 bytes become 64 upper-case
// hex digits.
std::string finish_upper(Sha256& state) {
  const Sha256Digest digest = state.finish();
  return hex_upper(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

// The caller's subject is hashed with the key, so two callers may use the same key without meeting
// each other's receipt. The application version is left out here but is part of the request
// digest: after an update the same key still leads to the old receipt, while its request no longer
// matches.
std::string key_digest(const api_access::ApiPrincipal& caller, std::string_view key) {
  Sha256 state;
  hash_length_prefixed_u64(state, kKeyLabel);
  hash_length_prefixed_u64(state, subject_bytes(caller));
  hash_length_prefixed_u64(state, key);
  return finish_upper(state);
}

// Bulk actions pass no target, since one record stands for the whole batch.
void audit(const api_access::ApiPrincipal& caller, std::string_view action, std::optional<std::string_view> target,
           bool success, std::string_view message) {
  // A failed append does not change the answer.
  (void)audit::append_audit_event(caller.name, action, target, success, message);
}

// The code is set after error_response has built the body, so it replaces a general code already
// there.
LocalApiResponse coded(std::uint16_t status, std::string_view error, std::string_view code) {
  LocalApiResponse response = error_response(status, error);
  response.body["errorCode"] = code;
  return response;
}

LocalApiResponse in_progress(std::string_view error) {
  LocalApiResponse response = coded(425, error, "idempotency_in_progress");
  response.body["retryAfterSeconds"] = 1;
  return response;
}

// Slashes at either end are dropped, but an empty segment inside stays: "/v1/profiles//p1/launch"
// gives five parts and so fails the four-part check. The parts are views into the given path.
std::vector<std::string_view> split_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> parts;
  // At the last segment find returns npos, substr takes the rest and the loop ends. The result
  // therefore has at least one part, which is empty for an empty path.
  while (true) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Under the profile-operation lock: the action run once under the receipt that was just reserved, its
// outcome settled in the task and the receipt. When that cannot be stored the task is interrupted, so
// later requests with the key learn that the outcome is unknown instead of waiting for a task that will
// never end.
LocalApiResponse run_under_receipt(command::AppContext& app, profiles::RuntimeState& state,
                                   const api_access::ApiPrincipal& caller, std::string_view action,
                                   std::string_view id, const std::string& task_id,
                                   const ProfileActionDigests& digests) {
  // Anything but "launch" means stop here; the calling handler has already refused other words.
  const bool launch = action == "launch";
  Status ran = launch ? profiles::launch_profile_via_local_api_idempotent(app, state, id)
                      : profiles::stop_profile_via_local_api_idempotent(app, state, id);
  // An empty value means success. The same value is stored in the receipt and then chooses the
  // answer, so the two cannot disagree.
  const std::optional<std::string> failure = ran ? std::nullopt : std::optional<std::string>(ran.error());
  auto recorded = operation_history::record_local_api_profile_action(app, task_id, digests.key_sha256,
                                                                     digests.request_sha256, failure);
  // Reached even when the launch or stop itself worked: without a stored result, a success told to
  // the client could not be replayed to a retry.
  if (!recorded) {
    (void)(launch ? operation_history::interrupt_launch_task(app, task_id)
                  : operation_history::interrupt_stop_task(app, task_id));
    return coded(409, "the action result could not be committed; review task and runtime state before retrying",
                 "idempotency_outcome_unknown");
  }
  // The first request gets the action's own error. Later requests with the key get
  // idempotency_previous_failure instead, from the receipt settled above.
  if (failure) {
    audit(caller, action, id, false, *failure);
    return error_response(409, *failure);
  }
  audit(caller, action, id, true, "操作成功");
  LocalApiResponse response;
  // The member tells this first run from a replay; answers to requests without a key leave it out.
  response.body = json{{"idempotentReplay", false}, {"ok", true}};
  return response;
}

// `{"ids":[...]}` with no other member, or its positional form `[[...]]`.
std::optional<std::vector<std::string>> read_bulk_action(std::string_view body) {
  if (body.empty()) return std::nullopt;
  // The parse error is dropped because the route has one message for every malformed body. Strict
  // parsing also refuses repeated member names and bytes after the value.
  auto value = parse_json_strict(body, "invalid");
  if (!value) return std::nullopt;
  // Points into the parsed value, so it may be used only while that value lives.
  const Json* ids = nullptr;
  // The size check is what refuses unknown members: {"ids":["a"],"force":true} has two and is
  // turned down rather than run with "force" ignored.
  if (value->is_object() && value->size() == 1 && value->contains("ids")) ids = &(*value)["ids"];
  else if (value->is_array() && value->size() == 1) ids = &(*value)[0];
  if (!ids || !ids->is_array()) return std::nullopt;
  std::vector<std::string> out;
  // An empty array passes and gives an empty list; the limit on the number of ids is left to
  // validate_bulk_profile_ids. One element that is not a string refuses the whole body.
  for (const Json& id : *ids) {
    if (!id.is_string()) return std::nullopt;
    out.push_back(id.get<std::string>());
  }
  return out;
}

// The action word goes in untranslated, as in "批量launch完成：成功 2，失败 1".
std::string bulk_finished_message(std::string_view word, const profiles::BulkActionResult& result) {
  return "批量" + std::string(word) + "完成：成功 " + std::to_string(result.succeeded) + "，失败 " +
         std::to_string(result.failed);
}

}  // namespace

// The prefix keeps field borders in the hash: "ab" then "c" differs from "a" then "bc". An empty
// field still adds its eight zero bytes.
void hash_length_prefixed_u64(Sha256& state, std::string_view bytes) {
  state.update_u64_be(bytes.size());
  state.update(bytes);
}

// The order of the fields is part of the digest. Moving, adding or dropping one makes a retry look
// like a different request under the same key.
ProfileActionDigests profile_action_digests(const api_access::ApiPrincipal& caller, std::string_view key,
                                            std::string_view action, std::string_view profile_id,
                                            const std::optional<std::string>& revision) {
  Sha256 state;
  hash_length_prefixed_u64(state, kRequestLabel);
  hash_length_prefixed_u64(state, config::kAppVersion);
  hash_length_prefixed_u64(state, subject_bytes(caller));
  hash_length_prefixed_u64(state, action);
  hash_length_prefixed_u64(state, profile_id);
  // No revision is hashed as an empty field. The route accepts a revision only with 64 digits, so
  // the two cases cannot be confused.
  hash_length_prefixed_u64(state, revision ? std::string_view(*revision) : std::string_view());
  return ProfileActionDigests{key_digest(caller, key), finish_upper(state)};
}

// The bulk name, such as "bulk-stop", differs from the single action "stop", so a key used for one
// conflicts with the other even for the same profile.
ProfileActionDigests bulk_action_digests(const api_access::ApiPrincipal& caller, std::string_view key,
                                         std::string_view bulk_name, const std::vector<std::string>& ids) {
  Sha256 state;
  hash_length_prefixed_u64(state, kRequestLabel);
  hash_length_prefixed_u64(state, config::kAppVersion);
  hash_length_prefixed_u64(state, subject_bytes(caller));
  hash_length_prefixed_u64(state, bulk_name);
  // The number of ids as eight big-endian bytes. For three ids the last round shifts by 56 - 56 =
  // 0 and stores 3; the seven bytes before it are zero.
  std::string count(8, '\0');
  for (int i = 0; i < 8; ++i) count[i] = static_cast<char>((static_cast<std::uint64_t>(ids.size()) >> (56 - 8 * i)) & 0xFF);
  hash_length_prefixed_u64(state, count);
  // The ids go in as the client ordered them, so ["b","a"] and ["a","b"] are two different
  // requests.
  for (const std::string& id : ids) hash_length_prefixed_u64(state, id);
  return ProfileActionDigests{key_digest(caller, key), finish_upper(state)};
}

Result<bool> caller_may_act_on_targets(command::AppContext& app, const api_access::ApiPrincipal& caller,
                                       const std::vector<std::string>& ids) {
  if (!caller.profile_groups) return true;
  auto views = TRY(profiles::list_profile_views_for_app(app));
  const std::set<std::string> wanted(ids.begin(), ids.end());
  // Repeated ids shrink the set: ["a","a"] leaves one wanted id for two given, and the answer is
  // no.
  if (wanted.size() < ids.size()) return false;
  std::set<std::string> met;
  for (const auto& view : views) {
    const std::string& id = view.profile.id;
    if (!wanted.contains(id)) continue;
    // An empty group list permits no profile. An id stored twice is refused as well, since its two
    // entries could belong to different groups.
    if (caller.profile_groups->empty() || met.contains(id) ||
        !api_access::principal_allows_profile_group(caller, view.profile.group))
      return false;
    met.insert(id);
  }
  // An id with no stored profile is never met. For "a" and "ghost" at most one of two is found,
  // and the batch is refused as a whole.
  return met.size() == wanted.size();
}

LocalApiResponse handle_profile_action(command::AppContext& app, std::string_view path, const LocalApiRequest& request,
                                       const api_access::ApiPrincipal& caller) {
  // Comes before the path check, so a body sent to an unknown path answers 400 and not 404.
  if (!request.body.empty()) return error_response(400, "request body is not allowed");
  const std::vector<std::string_view> parts = split_path(path);
  if (parts.size() != 4 || parts[0] != "v1" || parts[1] != "profiles") return error_response(404, "not found");
  const std::string id(parts[2]);
  // The id is judged before the action word: "p.1/rename" answers 400 for the id, not 404.
  if (!profiles::is_valid_profile_id(id)) return error_response(400, "invalid profile id");
  const std::string action(parts[3]);
  if (action != "launch" && action != "stop") return error_response(404, "not found");
  const std::string* revision_header = request.header("if-profile-revision");
  if (revision_header && !is_lower_hex_64(*revision_header)) return error_response(400, "invalid profile revision");
  const std::optional<std::string> revision =
      revision_header ? std::optional<std::string>(*revision_header) : std::nullopt;
  const std::string* key = request.header("idempotency-key");
  if (key && !is_valid_idempotency_key(*key)) return error_response(400, "invalid Idempotency-Key");

  profiles::RuntimeState& state = app.state<profiles::RuntimeState>();
  // Held until the answer is built, so nothing changes the profile between the checks and the action.
  auto guard = state.acquire_profile_operation_lock();
  // The lock can be refused, for example during exclusive maintenance. Its guard lives to the end
  // of the function and so covers run_under_receipt too.
  if (!guard) return error_response(409, guard.error());
  // Read under the lock, so the group and revision checked below belong to the profile that is
  // acted on.
  auto profiles_now = read_api_profiles(app);
  if (!profiles_now) return error_response(500, profiles_now.error());
  // Points into profiles_now, which must stay unchanged while the pointer is in use.
  const json* profile = nullptr;
  for (const json& p : *profiles_now) {
    if (p.value("id", std::string()) == id) {
      profile = &p;
      break;
    }
  }
  // An unknown profile is not told apart from a forbidden one.
  if (!profile) return error_response(403, kGroupRefused);
  if (!api_access::principal_allows_profile_group(caller, profile->value("group", std::string())))
    return error_response(403, kGroupRefused);
  const std::string current = profile->value("profileRevision", std::string());
  // Holds when no revision was sent. A profile without a stored revision reads as an empty string
  // and fails against any revision the client names.
  const bool precondition = !revision || (current.size() == 64 && current == *revision);

  // Without a receipt there is nothing to replay, so a changed revision can be answered at once.
  if (!key) {
    if (!precondition) return error_response(412, "profile revision changed");
    Status ran = action == "launch" ? profiles::launch_profile_via_local_api(app, state, id)
                                    : profiles::stop_profile_via_local_api(app, state, id);
    if (!ran) {
      audit(caller, action, id, false, ran.error());
      return error_response(409, ran.error());
    }
    audit(caller, action, id, true, "操作成功");
    LocalApiResponse response;
    response.body = json{{"ok", true}};
    return response;
  }

  // Hashes the revision the client sent, not the current one. A retry with the same headers thus
  // matches its receipt after the launch has moved the profile's revision.
  const ProfileActionDigests digests = profile_action_digests(caller, *key, action, id, revision);
  // The failed condition is handed over instead of being answered here. A retry of a finished
  // launch often carries an outdated revision, and its stored result must win over a 412.
  operation_history::IdempotentActionRequest begin{action, "local-api", {id}, digests.key_sha256,
                                                   digests.request_sha256, precondition};
  auto begun = operation_history::begin_idempotent_profile_action(app, begin);
  if (!begun) return error_response(409, begun.error());
  switch (begun->outcome) {
    // Touches no profile; only the audit log records that the request came again.
    case IdempotentOutcome::ReplaySucceeded: {
      audit(caller, action, id, true, "幂等请求安全重放");
      LocalApiResponse response;
      response.body = json{{"idempotentReplay", true}, {"ok", true}};
      return response;
    }
    case IdempotentOutcome::ReplayFailed:
      return coded(409, "the previous idempotent action failed; use a new key after reviewing task history",
                   "idempotency_previous_failure");
    case IdempotentOutcome::InProgress: return in_progress("the idempotent action is still in progress");
    case IdempotentOutcome::Unsettled:
      return coded(409,
                   "the previous idempotent action outcome is unknown; review task and runtime state before using a "
                   "new key",
                   "idempotency_outcome_unknown");
    case IdempotentOutcome::KeyConflict:
      return coded(409, "Idempotency-Key was already used for a different request", "idempotency_conflict");
    case IdempotentOutcome::Expired:
      return coded(409, "Idempotency-Key retention expired; verify runtime state before using a new key",
                   "idempotency_expired");
    // The answer for a new key whose revision condition failed. No receipt is kept, so the client
    // may use the same key with the current revision.
    case IdempotentOutcome::NotFound: return error_response(412, "profile revision changed");
    // The one outcome that leaves the switch, and so the one that leads to a launch or stop.
    case IdempotentOutcome::Started: break;
  }
  return run_under_receipt(app, state, caller, action, id, begun->task_id, digests);
}

LocalApiResponse handle_bulk_profile_action(command::AppContext& app, const LocalApiRequest& request,
                                            std::string_view action_word, const api_access::ApiPrincipal& caller) {
  if (!is_json_content_type(request.header("content-type")))
    return error_response(415, "content type must be application/json");
  auto ids = read_bulk_action(request.body);
  if (!ids) return error_response(400, "invalid JSON body or unsupported field");
  auto validated = profiles::validate_bulk_profile_ids(*ids);
  if (!validated) return error_response(400, validated.error());
  // Validation may return a changed list, as for ["a","A"]. Refusing it keeps the results and the
  // digest tied to exactly the ids the client sent.
  if (*validated != *ids) return error_response(400, "profile ids must be unique and preserve canonical order");
  const std::string* key = request.header("idempotency-key");
  if (key && !is_valid_idempotency_key(*key)) return error_response(400, "invalid Idempotency-Key");

  profiles::RuntimeState& state = app.state<profiles::RuntimeState>();
  // Held over the whole run: every other launch or stop waits until the batch is done.
  auto guard = state.acquire_profile_operation_lock();
  if (!guard) return error_response(409, guard.error());
  if (caller.profile_groups) {
    auto may = caller_may_act_on_targets(app, caller, *ids);
    if (!may) return error_response(500, may.error());
    if (!*may) return error_response(403, "session is not authorized for one or more profile groups");
  }
  // Checked before the name is built, so only "bulk-launch" and "bulk-stop" reach the digests, the
  // history and the choice of run below.
  if (action_word != "launch" && action_word != "stop") return error_response(404, "not found");
  const std::string bulk_name = "bulk-" + std::string(action_word);

  std::string task_id;
  // Stays empty without a key; the run functions receive it in both cases.
  std::optional<operation_history::IdempotencyReference> context;
  if (key) {
    const ProfileActionDigests digests = bulk_action_digests(caller, *key, bulk_name, *ids);
    // The condition is passed as true because a batch carries no revision.
    operation_history::IdempotentActionRequest begin{bulk_name, "local-api", *ids, digests.key_sha256,
                                                     digests.request_sha256, true};
    auto begun = operation_history::begin_idempotent_profile_action(app, begin);
    if (!begun) return error_response(409, begun.error());
    switch (begun->outcome) {
      // The result is rebuilt from the request, not read back. A run with a failed target replays
      // as a failure, so success here means that each id succeeded: two ids give succeeded 2 and
      // failed 0.
      case IdempotentOutcome::ReplaySucceeded: {
        audit(caller, bulk_name, std::nullopt, true, "批量幂等请求安全重放");
        profiles::BulkActionResult all;
        all.succeeded = ids->size();
        LocalApiResponse response;
        response.body = json{{"idempotentReplay", true},
                             {"result", json::parse(profiles::serialize_bulk_action_result(all).dump())}};
        return response;
      }
      case IdempotentOutcome::ReplayFailed:
        return coded(409, "the previous idempotent bulk action failed; use a new key after reviewing task history",
                     "idempotency_previous_failure");
      case IdempotentOutcome::InProgress: return in_progress("the idempotent bulk action is still in progress");
      case IdempotentOutcome::Unsettled:
        return coded(409,
                     "the previous idempotent bulk action outcome is unknown; review task and runtime state before "
                     "using a new key",
                     "idempotency_outcome_unknown");
      case IdempotentOutcome::KeyConflict:
        return coded(409, "Idempotency-Key was already used for a different request", "idempotency_conflict");
      case IdempotentOutcome::Expired:
        return coded(409, "Idempotency-Key retention expired; verify runtime state before using a new key",
                     "idempotency_expired");
      case IdempotentOutcome::NotFound:
        return coded(409, "bulk action idempotency precondition failed", "idempotency_precondition_failed");
      case IdempotentOutcome::Started: break;
    }
    task_id = begun->task_id;
    // Passed on to the run because this function settles no receipt itself once the batch is over.
    context = operation_history::IdempotencyReference{digests.key_sha256, digests.request_sha256};
  } else {
    // A batch without a key still gets a task in the history, opened before the first target is
    // touched.
    auto started = operation_history::start_operation_task(app, bulk_name, "local-api", *ids);
    if (!started) return error_response(409, started.error());
    task_id = *started;
  }

  auto run = action_word == "launch" ? profiles::run_bulk_launch_for_local_api(app, state, *ids, task_id, context)
                                     : profiles::run_bulk_stop_for_local_api(app, state, *ids, task_id, context);
  // This is a failure of the run as a whole; targets that fail are counted in the result and still
  // answer 200. With a key the outcome is reported as unknown, because targets may already have
  // been launched or stopped.
  if (!run) {
    audit(caller, bulk_name, std::nullopt, false, run.error());
    if (!key) return error_response(400, run.error());
    return coded(409, "the bulk action result could not be committed; review task and runtime state before retrying",
                 "idempotency_outcome_unknown");
  }
  // One failed target is enough to mark the audit record as unsuccessful, although the response is
  // a 200.
  audit(caller, bulk_name, std::nullopt, run->failed == 0, bulk_finished_message(action_word, *run));
  LocalApiResponse response;
  response.body = json{{"result", json::parse(profiles::serialize_bulk_action_result(*run).dump())}};
  if (key) response.body["idempotentReplay"] = false;
  return response;
}

}  // namespace dovevid::local_api
