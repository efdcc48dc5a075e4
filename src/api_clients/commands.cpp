/*
 * Manages the stored API clients for the pages: creates, changes, deletes and lists them, replaces
 * their tokens and confirms recovery alerts. The cmd_ functions read the arguments and pass them
 * to an operation, which checks the governance permission before anything else. Create, update,
 * delete and rotate then hold the operation lock in ApiClientState while they load the store,
 * change it in memory, save it and write an audit event. The store keeps only a digest of each
 * token, so the plain token appears just in the reply to create or rotate. Live counters come from
 * the runtime map in the same state and are joined to the records when the status is read.
 */
#include "api_clients/commands.hpp"

#include <algorithm>
#include <cerrno>

#include "access_control/access_control.hpp"
#include "api_access/principal.hpp"
#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "platform/files.hpp"

namespace dovevid::api_clients {
namespace fs = std::filesystem;
using access_control::AccessPermission;

namespace {

Status require_governance(command::AppContext& app) {
  return access_control::require_access_permission(app, AccessPermission::Governance);
}

// Checks the form of the ID only; whether such a client exists is known once the store is loaded.
// A malformed ID is thus refused before the lock is taken or a file is read.
Status check_client_id(std::string_view client_id) {
  if (!parse_uuid_text(client_id)) return fail("API 客户端 ID 无效");
  return ok();
}

// The caller must keep the result in a named variable until it returns, because the lock lasts as
// long as that object. Load, change and save have to happen under one lock, or two commands could
// start from the same store and the later save would drop the earlier change.
Result<GuardedLock::Locked> lock_operations(ApiClientState& state) {
  return state.operation.lock("API 客户端操作锁定失败");
}

// Takes the store by non-const reference because it stamps the format version first, whatever
// version was loaded.
Status save_current(const fs::path& root, ApiClientStore& store) {
  store.format_version = 2;
  return save_api_client_store(root, store);
}

// ASCII letters A to Z compared without case; other letters exactly (the store's own check is stricter).
bool label_taken(const ApiClientStore& store, std::string_view label, std::string_view except_id) {
  // With "Shop" stored, "shop" counts as taken. The client named by except_id is passed over, so
  // an update may keep its own label.
  return std::any_of(store.clients.begin(), store.clients.end(), [&](const ApiClientRecord& client) {
    return client.id != except_id && ascii_iequals(client.label, label);
  });
}

// Returns null when no ID matches. The pointer leads into store.clients, so adding, removing or
// sorting clients makes it unusable.
ApiClientRecord* find_client(ApiClientStore& store, std::string_view client_id) {
  for (auto& client : store.clients)
    if (client.id == client_id) return &client;
  return nullptr;
}

// The token goes out beside the client's status and is not part of the record. With no counters
// passed, the status shows zeros.
Json token_reply(std::string token, const ApiClientRecord& record) {
  Json out = Json::object();
  out["token"] = std::move(token);
  out["client"] = build_api_client_status(record, std::nullopt);
  return out;
}

// The result is dropped on purpose: callers write the event after their change is on disk, so a
// failed audit write does not turn a finished change into an error.
void audit(std::string_view action, std::optional<std::string> target, std::string message) {
  (void)audit::append_audit_event("desktop", action, std::move(target), true, message);
}

}  // namespace

namespace {

// Both argument records share this list, so a new setting is added once for create and update.
// Only the update form has "enabled", as create always starts a client enabled.
std::vector<record::Field> input_fields(bool with_enabled) {
  std::vector<record::Field> fields{record::required("label", record::text())};
  if (with_enabled) fields.push_back(record::required("enabled", record::boolean()));
  fields.push_back(record::required("scopes", record::array_of(record::text())));
  fields.push_back(record::required("allProfileGroups", record::boolean()));
  fields.push_back(record::required("profileGroups", record::array_of(record::text())));
  fields.push_back(record::required("requestsPerMinute", record::u16()));
  fields.push_back(record::required("maxConcurrentRequests", record::u8()));
  return fields;
}

record::TypeRef input_type(std::string name, bool with_enabled) {
  auto spec = std::make_shared<record::RecordSpec>();
  spec->name = std::move(name);
  spec->fields = input_fields(with_enabled);
  return record::record(spec);
}

}  // namespace

const record::TypeRef& api_client_input_type() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const record::TypeRef type = input_type("ApiClientInput", false);
  return type;
}

const record::TypeRef& api_client_update_input_type() {
  static const record::TypeRef type = input_type("ApiClientUpdateInput", true);
  return type;
}

// Expects an object already read through the matching record type: the members are taken without a
// check for missing or mistyped ones. The update form can be passed as well, since it holds the
// same members plus "enabled".
ApiClientInput api_client_input_from_record(const Json& value) {
  return ApiClientInput{value["label"].get<std::string>(),          value["scopes"].get<std::vector<std::string>>(),
                        value["allProfileGroups"].get<bool>(),       value["profileGroups"].get<std::vector<std::string>>(),
                        value["requestsPerMinute"].get<std::uint16_t>(),
                        value["maxConcurrentRequests"].get<std::uint8_t>()};
}

ApiClientUpdateInput api_client_update_input_from_record(const Json& value) {
  return ApiClientUpdateInput{api_client_input_from_record(value), value["enabled"].get<bool>()};
}

// Returns a normalised copy and leaves the input alone; callers must store the copy, not what they
// were given. The argument types alone would let 65535 requests and 255 at once through, so the
// limits are checked here: 120 and 16 pass, 0, 121 and 17 fail.
Result<ApiClientInput> validate_api_client_input(const ApiClientInput& input) {
  if (input.requests_per_minute < 1 || input.requests_per_minute > 120 || input.max_concurrent_requests < 1 ||
      input.max_concurrent_requests > 16)
    return fail("API 客户端每分钟请求上限须为 1—120，并发上限须为 1—16");
  ApiClientInput out = input;
  out.label = TRY(api_access::validate_api_label(input.label));
  out.scopes = TRY(api_access::validate_api_scopes(input.scopes));
  out.profile_groups = TRY(api_access::validate_api_profile_groups(input.all_profile_groups, input.profile_groups));
  return out;
}

Result<std::string> generate_api_client_secret() { return api_access::new_bearer_secret("qvc_"); }

// Without counters the four counts are 0 and lastUsedAt is null.
Json build_api_client_status(const ApiClientRecord& r, const std::optional<ApiClientCounters>& counters) {
  // The record's members without its digest, with the live counters before the two times.
  Json record = api_client_record_to_json(r);
  Json out = Json::object();
  // Members are left out by name, so a member added to the record's JSON will show up on the pages
  // unless it is listed here. The digest must stay in this list.
  for (const auto& [key, value] : record.items())
    if (key != "tokenHash" && key != "createdAt" && key != "updatedAt") out[key] = value;
  ApiClientCounters c = counters.value_or(ApiClientCounters{});
  out["requestsLastMinute"] = c.requests_last_minute;
  out["activeRequests"] = c.active_requests;
  out["acceptedRequests"] = c.accepted_requests;
  out["rejectedRequests"] = c.rejected_requests;
  out["lastUsedAt"] = c.last_used_at ? Json(*c.last_used_at) : Json(nullptr);
  out["createdAt"] = r.created_at;
  out["updatedAt"] = r.updated_at;
  return out;
}

// Counters are fetched for the IDs of the given clients in one snapshot, then matched to the rows
// by ID. A client with no entry in the snapshot gets zero counters.
Result<Json> collect_api_client_status(const std::vector<ApiClientRecord>& clients, ApiClientRuntimeMap& runtime) {
  std::set<std::string> ids;
  for (const auto& client : clients) ids.insert(client.id);
  auto counters = TRY(snapshot_api_client_runtime(runtime, ids, gate_clock_now()));
  // Sorting pointers leaves the caller's list in its stored order and copies no records.
  std::vector<const ApiClientRecord*> ordered;
  for (const auto& client : clients) ordered.push_back(&client);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const ApiClientRecord* a, const ApiClientRecord* b) { return a->created_at < b->created_at; });
  Json rows = Json::array();
  for (const ApiClientRecord* client : ordered) {
    auto it = counters.find(client->id);
    rows.push_back(build_api_client_status(
        *client, it == counters.end() ? std::nullopt : std::optional<ApiClientCounters>(it->second)));
  }
  return rows;
}

// Fails as a whole if the store or the recovery alert cannot be read, so a caller never gets
// half-filled counts.
Result<ApiClientSummary> summarize_api_clients(const fs::path& data_root) {
  ApiClientStore store = TRY(load_api_client_store(data_root));
  ApiClientSummary summary;
  summary.clients = store.clients.size();
  summary.enabled = static_cast<std::uint64_t>(
      std::count_if(store.clients.begin(), store.clients.end(), [](const auto& c) { return c.enabled; }));
  summary.recovery_pending = TRY(read_api_client_recovery_alert(data_root));
  return summary;
}

// Saves directly instead of through save_current, so the format version is not stamped here. An
// unknown ID is an error and nothing is written.
Status disable_sdk_e2e_client(const fs::path& data_root, std::string_view client_id) {
  ApiClientStore store = TRY(load_api_client_store(data_root));
  ApiClientRecord* client = find_client(store, client_id);
  if (!client) return fail("SDK 端到端客户端不存在");
  client->enabled = false;
  client->updated_at = format_rfc3339(now_utc());
  return save_api_client_store(data_root, store);
}

// Permission and input are checked before the lock, so a refused call neither waits nor reads the
// store. The limit and the label are checked after loading, under the lock, because another create
// could change both in between.
Result<Json> create_api_client(command::AppContext& app, ApiClientState& state, const ApiClientInput& given) {
  TRY(require_governance(app));
  ApiClientInput input = TRY(validate_api_client_input(given));
  auto guard = TRY(lock_operations(state));
  auto root = TRY(cloud_account::resolve_workspace_dir());
  ApiClientStore store = TRY(load_api_client_store(root));
  // The message spells out the number, so it has to be changed together with kMaxClients.
  if (store.clients.size() >= kMaxClients) return fail("API 客户端已达 20 个上限");
  if (label_taken(store, input.label, {})) return fail("API 客户端名称已存在");
  std::string secret = TRY(generate_api_client_secret());
  const std::string now = format_rfc3339(now_utc());
  ApiClientRecord record;
  record.id = new_uuid_v4();
  record.label = input.label;
  record.enabled = true;
  record.scopes = input.scopes;
  record.all_profile_groups = input.all_profile_groups;
  record.profile_groups = input.profile_groups;
  record.requests_per_minute = input.requests_per_minute;
  record.max_concurrent_requests = input.max_concurrent_requests;
  // The store receives the digest only; the secret itself stays in this call until the reply.
  record.token_hash = hash_api_client_token(secret);
  record.created_at = now;
  record.updated_at = now;
  // A copy goes into the store, so the local record can still be used for the reply after the sort
  // moves the elements.
  store.clients.push_back(record);
  // Clients are stored in ID order, which says nothing about their age; the status list therefore
  // sorts by creation time itself.
  std::sort(store.clients.begin(), store.clients.end(),
            [](const ApiClientRecord& a, const ApiClientRecord& b) { return a.id < b.id; });
  // Saved before the reply is built: if this fails, the caller gets an error and never sees a
  // token that the store does not know.
  TRY(save_current(root, store));
  std::string groups = input.all_profile_groups ? std::string("全部环境组")
                                                : format_message("{} 个指定环境组", input.profile_groups.size());
  // The event gives counts and limits, such as 3 named groups, but neither the label nor the
  // token.
  audit("create-api-client", record.id,
        format_message("已创建持久 API 客户端；{} 个权限范围；{}；每分钟 {} 次；并发 {}", input.scopes.size(), groups,
                       input.requests_per_minute, input.max_concurrent_requests));
  return token_reply(std::move(secret), record);
}

// Replaces all editable settings at once, so the caller must send the unchanged ones too. ID,
// digest and creation time stay, which means the current token goes on matching this client.
Result<Json> update_api_client(command::AppContext& app, ApiClientState& state, std::string_view client_id,
                               const ApiClientUpdateInput& given) {
  TRY(require_governance(app));
  TRY(check_client_id(client_id));
  ApiClientInput input = TRY(validate_api_client_input(given.fields));
  auto guard = TRY(lock_operations(state));
  auto root = TRY(cloud_account::resolve_workspace_dir());
  ApiClientStore store = TRY(load_api_client_store(root));
  // This comes before the search for the client, so an unknown ID with a taken label reports the
  // label.
  if (label_taken(store, input.label, client_id)) return fail("API 客户端名称已存在");
  ApiClientRecord* client = find_client(store, client_id);
  if (!client) return fail("API 客户端不存在");
  client->label = input.label;
  client->enabled = given.enabled;
  client->scopes = input.scopes;
  client->all_profile_groups = input.all_profile_groups;
  client->profile_groups = input.profile_groups;
  client->requests_per_minute = input.requests_per_minute;
  client->max_concurrent_requests = input.max_concurrent_requests;
  client->updated_at = format_rfc3339(now_utc());
  ApiClientRecord changed = *client;
  TRY(save_current(root, store));
  audit("update-api-client", std::string(client_id),
        given.enabled ? "API 客户端授权已更新并立即生效" : "API 客户端已停用并立即撤权");
  // The counters in this reply are zeros, not the live values; those come from
  // get_api_client_status.
  return build_api_client_status(changed, std::nullopt);
}

Result<bool> delete_api_client(command::AppContext& app, ApiClientState& state, std::string_view client_id) {
  TRY(require_governance(app));
  TRY(check_client_id(client_id));
  auto guard = TRY(lock_operations(state));
  auto root = TRY(cloud_account::resolve_workspace_dir());
  ApiClientStore store = TRY(load_api_client_store(root));
  // An unknown ID is not an error: the call returns false and neither saves nor writes an audit
  // event.
  if (std::erase_if(store.clients, [&](const ApiClientRecord& c) { return c.id == client_id; }) == 0) return false;
  TRY(save_current(root, store));
  // Done only after the save, so a failed delete leaves the counters of the still stored client in
  // place.
  forget_api_client_runtime(*state.runtime, client_id);
  audit("delete-api-client", std::string(client_id), "API 客户端已删除，密钥立即失效");
  return true;
}

// Changes the digest and the update time only; label, scopes, limits and the enabled flag stay as
// they are, so a disabled client remains disabled.
Result<Json> rotate_api_client_token(command::AppContext& app, ApiClientState& state, std::string_view client_id) {
  TRY(require_governance(app));
  TRY(check_client_id(client_id));
  auto guard = TRY(lock_operations(state));
  auto root = TRY(cloud_account::resolve_workspace_dir());
  ApiClientStore store = TRY(load_api_client_store(root));
  std::string secret = TRY(generate_api_client_secret());
  ApiClientRecord* client = find_client(store, client_id);
  if (!client) return fail("API 客户端不存在");
  // The record has room for one digest, so overwriting it is what ends the old token.
  client->token_hash = hash_api_client_token(secret);
  client->updated_at = format_rfc3339(now_utc());
  ApiClientRecord changed = *client;
  TRY(save_current(root, store));
  audit("rotate-api-client-token", std::string(client_id), "API 客户端密钥已轮换，旧密钥立即失效");
  return token_reply(std::move(secret), changed);
}

// The reply needs the store, the counters and the recovery alert; if one of them cannot be read,
// the whole call fails.
Result<Json> get_api_client_status(command::AppContext& app, ApiClientState& state) {
  TRY(require_governance(app));
  auto root = TRY(cloud_account::resolve_workspace_dir());
  ApiClientStore store = TRY(load_api_client_store(root));
  Json rows = TRY(collect_api_client_status(store.clients, *state.runtime));
  bool pending = TRY(read_api_client_recovery_alert(root));
  Json out = Json::object();
  out["clients"] = std::move(rows);
  out["recoveryPending"] = pending;
  out["maxClients"] = kMaxClients;
  return out;
}

// Returns true when an alert was removed and false when there was none, so a second call does no
// harm. Only the alert file is deleted.
Result<bool> acknowledge_api_client_recovery(command::AppContext& app) {
  TRY(require_governance(app));
  auto root = TRY(cloud_account::resolve_workspace_dir());
  const fs::path alert = root / std::string(kRecoveryFileName);
  if (!TRY(api_client_path_exists(alert))) return false;
  if (!alert.has_parent_path()) return fail("API 客户端恢复路径无效");
  (void)TRY(read_api_client_recovery_alert(root));
  // The alert has been read once by now. One that cannot be read has already ended the call with
  // an error and stays on disk.
  if (auto removed = platform::remove_file(alert); !removed)
    return fail(with_os_error("无法确认 API 客户端恢复事件：{}", removed.error()));
  audit("acknowledge-api-client-recovery", std::nullopt, "API 客户端恢复事件已确认，异常现场仍保留");
  return true;
}

namespace {

Result<std::string> client_id_argument(const command::Args& args) { return args.string("clientId"); }

}  // namespace

Result<Json> cmd_create_api_client(const command::Args& args, command::AppContext& app) {
  // The reader checks the argument against the record type first, which the conversion relies on.
  // Limits and labels are checked later, in create_api_client.
  ApiClientInput input = api_client_input_from_record(TRY(args.read("input", *api_client_input_type())));
  return create_api_client(app, app.state<ApiClientState>(), input);
}

Result<Json> cmd_update_api_client(const command::Args& args, command::AppContext& app) {
  std::string client_id = TRY(client_id_argument(args));
  ApiClientUpdateInput input =
      api_client_update_input_from_record(TRY(args.read("input", *api_client_update_input_type())));
  return update_api_client(app, app.state<ApiClientState>(), client_id, input);
}

Result<Json> cmd_delete_api_client(const command::Args& args, command::AppContext& app) {
  std::string client_id = TRY(client_id_argument(args));
  // The page receives a plain JSON true or false; false means that no client had this ID.
  return Json(TRY(delete_api_client(app, app.state<ApiClientState>(), client_id)));
}

Result<Json> cmd_rotate_api_client_token(const command::Args& args, command::AppContext& app) {
  std::string client_id = TRY(client_id_argument(args));
  return rotate_api_client_token(app, app.state<ApiClientState>(), client_id);
}

Result<Json> cmd_get_api_client_status(const command::Args&, command::AppContext& app) {
  return get_api_client_status(app, app.state<ApiClientState>());
}

Result<Json> cmd_acknowledge_api_client_recovery(const command::Args&, command::AppContext& app) {
  // A missing alert reaches the page as JSON false, a failed removal as an error.
  return Json(TRY(acknowledge_api_client_recovery(app)));
}

}  // namespace dovevid::api_clients
