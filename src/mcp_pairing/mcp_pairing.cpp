/*
 * Pairs an AI tool with the desktop through a short list of pending entries kept under one lock.
 * The tool's first post stores the hash of its secret and returns a code; repeated posts find the
 * entry by that hash, while the user's approval finds it by the code. Approval creates the session
 * and leaves its token in the entry, and the tool's next post takes the token and removes the
 * entry.
 */
#include "mcp_pairing/mcp_pairing.hpp"

#include <algorithm>

#include "access_control/access_control.hpp"
#include "api_access/policy.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"

namespace dovevid::mcp_pairing {
namespace {

std::string_view digest_view(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

McpPairReply error_reply(int status, std::string_view text) {
  McpPairReply reply;
  reply.status = status;
  reply.body["error"] = std::string(text);
  return reply;
}

McpPairReply pending_reply(const std::string& code) {
  McpPairReply reply;
  reply.body["code"] = code;
  reply.body["state"] = "pending";
  return reply;
}

// Eight characters 0-9 and A-F from a fresh random UUID.
std::string new_pairing_code() {
  std::string uuid = new_uuid_v4();
  std::erase(uuid, '-');
  return ascii_upper(uuid.substr(0, 8));
}

}  // namespace

McpPairReply handle_mcp_pair_request(command::AppContext& app, std::string_view bearer) {
  if (!is_hex_text(bearer, 64)) return error_reply(400, "invalid MCP pairing request");
  auto root = cloud_account::resolve_workspace_dir();
  if (!root) return error_reply(503, "local API access is disabled");
  auto policy = api_access::load_api_access_policy(*root);
  // A policy that cannot be loaded is answered exactly like one that is switched off.
  if (!policy || !policy->enabled) return error_reply(503, "local API access is disabled");

  McpPairingState& state = app.state<McpPairingState>();
  auto pending = state.pending.lock("MCP pairing is unavailable");
  if (!pending) return error_reply(503, "MCP pairing is unavailable");
  const PairingInstant now = state.now();
  // Dead entries are dropped before the lookup and the size check, so they neither match nor use
  // up a place.
  std::erase_if(**pending, [&](const PendingMcpPairing& p) { return p.expiry <= now; });

  const Sha256Digest key = sha256(bearer);
  // Every entry is compared, so the time spent does not tell which secret is waiting.
  PendingMcpPairing* found = nullptr;
  // The comparison stands before the check of found, so short-circuiting cannot skip it after a
  // match.
  for (PendingMcpPairing& entry : **pending)
    if (constant_time_equal(digest_view(entry.key), digest_view(key)) && !found) found = &entry;
  if (found) {
    // Posting again before approval returns the same code and does not extend the expiry.
    if (!found->token) return pending_reply(found->code);
    McpPairReply reply;
    reply.body["state"] = "approved";
    reply.body["token"] = *found->token;
    // The token is already copied into the reply. Removing the entry means it is handed out once;
    // the same secret posted again starts a new pairing.
    std::erase_if(**pending, [&](const PendingMcpPairing& p) { return &p == found; });
    return reply;
  }
  // Only a new secret gets here, so a full list does not stop waiting tools from polling. Approved
  // entries not yet collected count too.
  if ((*pending)->size() >= kMaxPendingPairings) {
    McpPairReply reply = error_reply(429, "MCP pairing is busy");
    reply.body["retryAfterSeconds"] = 30;
    return reply;
  }
  std::string code;
  // Approval looks entries up by code alone, so two pending entries must not share one.
  do {
    code = new_pairing_code();
  } while (std::any_of((*pending)->begin(), (*pending)->end(), [&](const auto& p) { return p.code == code; }));
  (*pending)->push_back(PendingMcpPairing{key, code, std::nullopt, now + kPairingLifetime});
  return pending_reply(code);
}

const record::TypeRef& mcp_approval_type() {
  static const record::TypeRef type = [] {
    auto spec = std::make_shared<record::RecordSpec>();
    spec->name = "McpApproval";
    spec->fields = {record::required("code", record::text()),
                    record::required("profileGroup", record::optional(record::text())),
                    record::required("allowCreate", record::boolean()), record::required("allowRun", record::boolean())};
    return record::record(spec);
  }();
  return type;
}

// Expects a value already read through mcp_approval_type. A null profileGroup leaves the group
// unset, which approval takes as access to all profile groups.
McpApproval mcp_approval_from_record(const Json& value) {
  McpApproval approval;
  approval.code = value["code"].get<std::string>();
  if (!value["profileGroup"].is_null()) approval.profile_group = value["profileGroup"].get<std::string>();
  approval.allow_create = value["allowCreate"].get<bool>();
  approval.allow_run = value["allowRun"].get<bool>();
  return approval;
}

Result<api_access::ApiSession> approve_mcp_pairing(command::AppContext& app, McpPairingState& state,
                                                   const McpApproval& approval) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::Secrets));
  // Codes are stored in upper case, so " 1a2b3c4d " typed by the user matches 1A2B3C4D.
  std::string code = ascii_upper(trim_unicode_whitespace(approval.code));
  if (!is_hex_text(code, 8)) return fail("请输入 AI 工具显示的 8 位配对码");
  auto pending = TRY(state.pending.lock("AI 接入暂不可用"));
  const PairingInstant now = state.now();
  // Expired entries are not purged here, so the expiry is tested as well; an entry that has a
  // token was approved before and cannot be approved twice.
  auto entry = std::find_if(pending->begin(), pending->end(), [&](const PendingMcpPairing& p) {
    return p.expiry > now && p.code == code && !p.token;
  });
  if (entry == pending->end()) return fail("配对码已过期或已经使用，请让 AI 再检查一次Dovevid连接");

  auto root = TRY(cloud_account::resolve_workspace_dir());
  api_access::ApiAccessPolicy policy = TRY(api_access::load_api_access_policy(root));
  api_access::ApiSessionInput input;
  input.label = "AI MCP 临时授权";
  input.scopes.push_back(std::string(api_access::kScopeRead));
  if (approval.allow_run) input.scopes.push_back(std::string(api_access::kScopeProfileRun));
  if (approval.allow_create) input.scopes.push_back(std::string(api_access::kScopeProfileManage));
  input.all_profile_groups = !approval.profile_group.has_value();
  if (approval.profile_group) input.profile_groups.push_back(*approval.profile_group);
  // The policy can shorten the session but not lengthen it past 15 minutes: a maximum of 60 gives
  // 15, a maximum of 10 gives 10.
  input.duration_minutes = std::min<std::uint16_t>(policy.max_session_minutes, 15);
  input.request_limit = 500;
  // The pairing lock stays held, so no post can collect or expire the entry half-way.
  api_access::ApiSessionCreated created =
      TRY(api_access::create_api_session(app, app.state<api_access::ApiAccessState>(), input));
  // Reached only when the session was created; after a failure the entry stays pending and its
  // code can be tried again until it expires. The tool gets a fresh 120 s to collect: approved 110
  // s after the post, the token waits until about 230 s.
  entry->token = std::move(created.token);
  entry->expiry = state.now() + kPairingLifetime;
  return std::move(created.session);
}

Result<Json> cmd_approve_mcp_pairing(const command::Args& args, command::AppContext& app) {
  McpApproval approval = mcp_approval_from_record(TRY(args.read("input", *mcp_approval_type())));
  return api_access::api_session_summary_to_json(TRY(approve_mcp_pairing(app, app.state<McpPairingState>(), approval)));
}

}  // namespace dovevid::mcp_pairing
