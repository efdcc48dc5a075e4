/*
 * Creates one profile from a POST body so that a client can repeat the request without creating a
 * second one. The handler checks headers, body and group authorization first, then rewrites the
 * body into one fixed form and digests it together with its label. The idempotency key is digested
 * separately, and both digests go to the profile layer, which reports a new profile, a replay or a
 * failure. The outcome is audited before the answer is built from the profile's runtime view.
 */
#include "local_api/create_route.hpp"

#include <algorithm>

#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "base/text.hpp"
#include "local_api/read_routes.hpp"
#include "profiles/api_create.hpp"
#include "profiles/import_rows.hpp"
#include "profiles/recovery_summary.hpp"

namespace dovevid::local_api {
using nlohmann::json;

namespace {

constexpr std::string_view kInvalidBody = "invalid JSON body or unsupported field";

// Every way a body can be wrong ends in the same message, so the caller learns no more than that
// it was refused.
Result<profiles::BulkImportInput> read_api_create_profile(std::string_view body) {
  if (body.empty()) return fail(std::string(kInvalidBody));
  const Json value = TRY(parse_json_strict(body, kInvalidBody));
  if (!value.is_object()) return fail(std::string(kInvalidBody));
  // Null is a value of its own for the optional proxy only; elsewhere it is a wrong type, not "absent".
  for (const auto& [key, member] : value.items())
    if (member.is_null() && key != "proxyId") return fail(std::string(kInvalidBody));
  auto input = profiles::read_bulk_import_input(value);
  if (!input) return fail(std::string(kInvalidBody));
  return std::move(*input);
}

// The digest of a request is taken over this form, so adding, renaming or reordering a member
// changes the digest of an otherwise equal request. An unset proxyId is written as null and never
// left out.
Json canonical_form(const profiles::BulkImportInput& in) {
  Json out = Json::object();
  out["name"] = in.name;
  out["group"] = in.group;
  out["tags"] = in.tags;
  out["proxyId"] = in.proxyId ? Json(*in.proxyId) : Json(nullptr);
  out["locale"] = in.locale;
  out["startUrl"] = in.startUrl;
  out["notes"] = in.notes;
  return out;
}

void audit(std::string_view actor, std::optional<std::string_view> target, bool success, std::string_view message) {
  // A failed append does not change the answer.
  (void)audit::append_audit_event(actor, "create-profile", target, success, message);
}

}  // namespace

// The zero bytes keep label and data apart: "ab" with "c" and "a" with "bc" would otherwise hash
// the same three bytes.
std::string request_digest_hex(std::string_view label, std::string_view data) {
  std::string bytes(label);
  bytes.push_back('\0');
  bytes.append(data);
  bytes.push_back('\0');
  return sha256_lower_hex(bytes);
}

// Spelled out as ASCII ranges, so the result does not depend on the locale. "job-0001" passes with
// exactly 8 characters; "job-001" is too short and "job 0001" fails on the space.
bool is_valid_idempotency_key(std::string_view key) {
  return key.size() >= 8 && key.size() <= 128 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == ':' || c == '-';
         });
}

Result<std::string> canonical_create_request(std::string_view body) {
  return dump_json_compact(canonical_form(TRY(read_api_create_profile(body))));
}

LocalApiResponse handle_create_profile(command::AppContext& app, const LocalApiRequest& request,
                                       const api_access::ApiPrincipal& caller) {
  if (!is_json_content_type(request.header("content-type")))
    return error_response(415, "content type must be application/json");
  const std::string* key = request.header("idempotency-key");
  if (!key) return error_response(400, "Idempotency-Key is required");
  if (!is_valid_idempotency_key(*key)) return error_response(400, "invalid Idempotency-Key");
  auto input = read_api_create_profile(request.body);
  if (!input) return error_response(400, kInvalidBody);
  // The group is trimmed for this check only; the input goes on to the digest and the creation as
  // it was read.
  if (!api_access::principal_allows_profile_group(caller, trim_unicode_whitespace(input->group)))
    return error_response(403, "session is not authorized for the requested profile group");
  auto canonical = dump_json_compact(canonical_form(*input));
  if (!canonical) return error_response(500, "unable to normalize request");
  const std::string key_digest = request_digest_hex("dovevid/v1/profiles", *key);
  // An absent header selects the default engine; when present, only the exact text "chromium" is
  // accepted.
  const std::string* engine = request.header("x-vodu-profile-engine");
  if (engine && *engine != "chromium") return error_response(400, "invalid profile engine");
  const bool chromium = engine != nullptr;
  // The engine is not part of the body, so the label carries it: the same body sent with and
  // without the header gives two different request digests.
  const std::string request_digest =
      request_digest_hex(chromium ? "dovevid/v1/profile-body-chromium" : "dovevid/v1/profile-body", *canonical);

  auto created = profiles::create_profile_for_local_api(app, *input, chromium, key_digest, request_digest);
  if (!created) {
    // Only an internal failure is audited; a refused or conflicting request is simply answered.
    switch (created.error().kind) {
      case profiles::LocalApiCreateFailureKind::InvalidRequest: return error_response(400, created.error().message);
      case profiles::LocalApiCreateFailureKind::Conflict: return error_response(409, created.error().message);
      case profiles::LocalApiCreateFailureKind::Internal:
        audit(caller.name, std::nullopt, false, created.error().message);
        return error_response(500, created.error().message);
    }
  }
  const std::string& id = created->profile.id;
  audit(caller.name, id, true, created->replayed ? "幂等重试返回既有环境" : "环境已创建");
  auto view = profiles::profile_runtime_view(app, created->profile);
  // The profile already exists at this point, so the failure is audited under an action of its
  // own, next to the successful creation.
  if (!view) {
    (void)audit::append_audit_event(caller.name, "create-profile-response", id, false, view.error());
    return error_response(500, view.error());
  }
  LocalApiResponse response;
  // The status tells a replay (200) from a fresh creation (201), and the body repeats it as a
  // flag.
  response.status = created->replayed ? 200 : 201;
  response.body = json{{"profile", to_api_profile(*view)}, {"idempotentReplay", created->replayed}};
  return response;
}

}  // namespace dovevid::local_api
