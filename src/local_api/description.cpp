// The API description document: one fixed OpenAPI 3.1.0 document, the same for every caller and every start.
#include "local_api/router.hpp"

namespace dovevid::local_api {
using nlohmann::json;

namespace {

// Knows two shapes only. "Idempotency-Key" gets the 8 to 128 length that is_valid_idempotency_key
// enforces; any other name gets 64 lower-case hex digits, so a header of another form needs its
// own branch.
json header_param(std::string_view name, bool required) {
  json schema = name == "Idempotency-Key"
                    ? json{{"type", "string"}, {"minLength", 8}, {"maxLength", 128}}
                    : json{{"type", "string"}, {"minLength", 64}, {"maxLength", 64}, {"pattern", "^[0-9a-f]{64}$"}};
  return json{{"name", std::string(name)}, {"in", "header"}, {"required", required}, {"schema", std::move(schema)}};
}

// Used by the launch and stop paths. The single-profile read declares its id with a wider pattern
// instead of this one.
json uuid_id_param() {
  return json{{"name", "id"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}, {"format", "uuid"}}}};
}

// Turns status/description pairs into an object keyed by status. If a status is listed twice, the
// later text replaces the earlier one.
json responses(std::initializer_list<std::pair<const char*, const char*>> rows) {
  json out = json::object();
  for (const auto& [status, description] : rows) out[status] = json{{"description", description}};
  return out;
}

// Builds one operation entry. A null parameters value leaves the member out altogether, and a flag
// appears only when it is true, so a reader has to treat a missing flag as not set.
json operation(const char* summary, const char* scope, std::initializer_list<const char*> flags, json parameters,
               json answers) {
  json out = json::object();
  out["summary"] = summary;
  out["x-required-scope"] = scope;
  for (const char* flag : flags) out[flag] = true;
  // Callers pass nullptr for "no parameters", which arrives here as JSON null. An empty array
  // would be written out as an empty list.
  if (!parameters.is_null()) out["parameters"] = std::move(parameters);
  out["responses"] = std::move(answers);
  return out;
}

// Shared by launch and stop, so the two differ only in the summary and the 200 text. Both headers
// are optional; 412 is listed here and not for the bulk form because only this one accepts
// If-Profile-Revision.
json single_action(const char* summary, const char* done) {
  return operation(summary, "profile-run",
                   {"x-profile-group-aware", "x-conditional-profile-revision", "x-optional-idempotency-key"},
                   json::array({uuid_id_param(), header_param("If-Profile-Revision", false),
                                header_param("Idempotency-Key", false)}),
                   responses({{"200", done},
                              {"400", "Invalid revision or idempotency key"},
                              {"403", "Profile is missing or its group is not authorized"},
                              {"409", "Blocked, conflicting, expired, failed, or outcome unknown"},
                              {"412", "A new request does not match the requested public revision"},
                              {"425", "The same idempotent request is still in progress"}}));
}

// The bulk variant has no id in its path and no revision header, since one revision could not
// describe several profiles. Its idempotency key covers the whole batch.
json bulk_action(const char* summary) {
  return operation(summary, "profile-run", {"x-profile-group-aware", "x-optional-idempotency-key"},
                   json::array({header_param("Idempotency-Key", false)}),
                   responses({{"200", "Bulk result or safely replayed success"},
                              {"400", "Invalid targets or idempotency key"},
                              {"403", "One or more profiles are missing or outside authorized groups"},
                              {"409", "Conflicting, expired, failed, or outcome unknown"},
                              {"425", "The same idempotent request is still in progress"}}));
}

// For resources that belong to no profile group: the flag and the 403 text go together, telling a
// group-restricted session that it is refused outright and not given a filtered list.
json global_read(const char* summary, const char* ok_text) {
  return operation(summary, "read", {"x-requires-all-profile-groups"}, nullptr,
                   responses({{"200", ok_text}, {"403", "Restricted sessions cannot access global resources"}}));
}

}  // namespace

// Assembles the paths first, then the document around them. nlohmann::json keeps object members
// sorted by key, so the order of these assignments does not show in the output and an entry can be
// moved freely. Array order does show.
nlohmann::json build_api_description_document() {
  json paths = json::object();
  json health = json::object();
  health["summary"] = "Service health";
  // An empty security list overrides the document-wide bearer requirement in OpenAPI, which marks
  // this as the one operation described as open. It is built by hand because operation() would
  // give it a required scope.
  health["security"] = json::array();
  health["responses"] = responses({{"200", "Healthy"}});
  paths["/health"]["get"] = std::move(health);
  paths["/v1/profiles"]["get"] =
      operation("List profiles", "read", {"x-profile-group-aware"}, nullptr,
                responses({{"200", "Profiles visible to the session"}}));
  // Adds a second method beside the "get" set above: indexing the same path extends its object and
  // does not replace it. Here the idempotency key is required, unlike for launch and stop.
  paths["/v1/profiles"]["post"] =
      operation("Create profile", "profile-manage", {"x-profile-group-aware"},
                json::array({header_param("Idempotency-Key", true)}),
                responses({{"201", "Created"}, {"403", "Profile group is not authorized"}, {"409", "Conflict"}}));
  // The braces are an OpenAPI path template, and the name inside must equal the "name" given by
  // uuid_id_param.
  paths["/v1/profiles/{id}/launch"]["post"] = single_action("Launch profile", "Started or safely replayed");
  paths["/v1/profiles/{id}/stop"]["post"] = single_action("Stop profile", "Stopped or safely replayed");
  paths["/v1/profiles/bulk/launch"]["post"] = bulk_action("Launch up to 50 profiles");
  paths["/v1/profiles/bulk/stop"]["post"] = bulk_action("Stop up to 50 profiles");
  // The parameter is wrapped in json::array so that it stays a list of one; it is optional, and
  // the enum spells out the accepted state names.
  paths["/v2/profiles"]["get"] = operation(
      "Page profiles", "read", {"x-profile-group-aware"},
      json::array({json{{"name", "runtimeRecoveryState"},
                        {"in", "query"},
                        {"required", false},
                        {"schema",
                         {{"type", "string"},
                          {"enum", json::array({"stopped", "live", "recovered-verified",
                                                "recovered-proxy-restart-required", "recovered-unverifiable"})}}}}}),
      responses({{"200", "Profiles are permission-scoped, filtered, and only then counted and paginated"}}));
  // The id allows 1 to 64 letters, digits, underscores or hyphens, so "profile_7" fits here
  // although it is not a UUID. A missing profile and one outside the caller's groups share the
  // 404, which is what the non-enumerating flag announces.
  paths["/v2/profiles/{id}"]["get"] = operation(
      "Read one stable profile observation", "read",
      {"x-profile-group-aware", "x-non-enumerating-not-found", "x-observation-stable", "x-private-inputs-omitted",
       "x-conditional-profile-revision"},
      json::array({json{{"name", "id"},
                        {"in", "path"},
                        {"required", true},
                        {"schema", {{"type", "string"}, {"minLength", 1}, {"maxLength", 64}, {"pattern", "^[A-Za-z0-9_-]+$"}}}},
                   header_param("If-Profile-Revision", false)}),
      responses({{"200", "Versioned stable read-only observation of one authoritative public profile projection"},
                 {"400", "Invalid profile identifier, revision, or unsupported query"},
                 {"404", "Profile is missing or outside the caller's authorized groups"},
                 {"409", "The authoritative profile observation changed during the read"},
                 {"412", "The accessible profile no longer matches the requested public revision"},
                 {"500", "The authoritative profile state cannot be verified"}}));
  paths["/v2/proxies"]["get"] = global_read("Page redacted proxies", "Proxy page");
  paths["/v2/extensions"]["get"] = global_read("Read bounded extension inventory", "Inventory");
  paths["/v2/extensions/policy"]["get"] = global_read("Read extension policy", "Policy");
  paths["/v2/tasks"]["get"] = global_read("Read redacted task center", "Tasks");
  // Carries no all-groups flag and therefore lists no 403, in contrast to the two aggregate reads
  // that follow.
  paths["/v2/profile-operation-readiness"]["get"] =
      operation("Read the authoritative profile operation history admission snapshot", "read",
                {"x-private-inputs-omitted"}, nullptr,
                responses({{"200", "Versioned fail-closed readiness snapshot"}, {"500", "Readiness cannot be verified"}}));
  // Not built with global_read because it needs a second flag, its own 403 wording and a 500
  // answer.
  paths["/v2/runtime-isolation-audit"]["get"] =
      operation("Read the authoritative aggregate runtime isolation audit", "read",
                {"x-requires-all-profile-groups", "x-private-inputs-omitted"}, nullptr,
                responses({{"200", "Versioned fail-closed isolation audit"},
                           {"403", "Restricted sessions cannot access the cross-profile aggregate"},
                           {"500", "Isolation state cannot be verified"}}));
  paths["/v2/runtime-recovery-status"]["get"] =
      operation("Read the authoritative aggregate recovered runtime and proxy degradation status", "read",
                {"x-requires-all-profile-groups", "x-private-inputs-omitted"}, nullptr,
                responses({{"200", "Versioned fail-closed recovery status"},
                           {"403", "Restricted sessions cannot access the cross-profile aggregate"},
                           {"500", "Recovery state cannot be verified"}}));
  // The empty braces mean no flags at all: a caller with the read scope is told of no group
  // restriction.
  paths["/v2/capabilities"]["get"] =
      operation("Read API capability limits", "read", {}, nullptr, responses({{"200", "Capabilities"}}));
  paths["/v2/openapi.json"]["get"] =
      operation("Read this OpenAPI contract", "read", {}, nullptr, responses({{"200", "OpenAPI document"}}));

  json document = json::object();
  document["openapi"] = "3.1.0";
  // The version shares its 2.14 with the apiVersion text in the status JSON. Both are plain
  // literals, so raising one does not raise the other.
  document["info"] = json{
      {"title", "Dovevid Local API"},
      {"version", "2.14.0"},
      {"description",
       "Loopback-only API. Authentication supports a legacy credential, in-memory temporary sessions, and persistent "
       "local clients whose high-entropy secrets are displayed once and stored only as SHA-256 digests. Persistent "
       "clients have independent sliding-window request and concurrency limits in addition to the global server "
       "limits; 429 responses include Retry-After. Runtime counters are memory-only and do not retain request paths "
       "or targets. Scoped identities are bounded by read, profile-manage, profile-run and either all profile groups "
       "or an explicit allowlist. Group-restricted identities cannot access global proxy, extension, or task "
       "resources."}};
  // These ranges and the overload figures below are literals, not taken from the server's
  // constants. A changed limit has to be carried over here by hand.
  document["x-persistent-client-limits"] = json{{"requestsPerMinute", {{"minimum", 1}, {"maximum", 120}}},
                                                {"maxConcurrentRequests", {{"minimum", 1}, {"maximum", 16}}},
                                                {"runtimeCountersPersisted", false}};
  document["x-connection-overload-policy"] =
      json{{"activeRequestLimit", 32}, {"boundedResponderLimit", 32}, {"status", 429}, {"retryAfterSeconds", 1}};
  // The default for every operation that sets no security of its own. The inner array is empty
  // because a bearer scheme is listed here without scopes; the needed scope stands in
  // x-required-scope.
  document["security"] = json::array({json{{"bearerAuth", json::array()}}});
  document["paths"] = std::move(paths);
  // The key "bearerAuth" must match the name used in the security list above, or that requirement
  // would point to an undefined scheme.
  document["components"] =
      json{{"securitySchemes", {{"bearerAuth", {{"type", "http"}, {"scheme", "bearer"}, {"bearerFormat", "Dovevid token"}}}}}};
  return document;
}

}  // namespace dovevid::local_api
