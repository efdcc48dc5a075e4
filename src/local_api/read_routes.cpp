/*
 * Answers the read requests over profiles and proxies and builds the observations about readiness,
 * isolation and recovery. Stored records are first projected to public JSON; the paged routes then
 * filter that JSON and cut a page from it, so filters and totals work on what the caller is shown.
 * Profiles are limited to the groups the caller may see, while proxies are not filtered by caller.
 * A single profile is read twice under a lock and handed out only if both projections agree, with
 * a revision tag hashed from its public members. The observations share one envelope and are
 * checked before they are returned.
 */
#include "local_api/read_routes.hpp"

#include <algorithm>
#include <cstdio>
#include <array>
#include <map>
#include <set>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "cloud_account/account_workspace.hpp"
#include "config/app_config.hpp"
#include "operation_history/readiness.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/isolation_audit.hpp"
#include "profiles/recovery_summary.hpp"
#include "proxies/proxy_store.hpp"

namespace dovevid::local_api {
using nlohmann::json;

namespace {

// Written into each observation and compared again by envelope_constants_hold before the
// observation leaves.
constexpr std::string_view kApiVersion = "2.14";
// These reasons travel in a failed Result or in ProfileReadOutcome::reason. handle_read_profile
// does not forward them; it answers with fixed English texts.
constexpr std::string_view kChangedDuringRead = "单环境权威读取期间状态发生变化，请重试";
constexpr std::string_view kReadSnapshotInvalid = "本地 API 单环境读取快照关系无效";
constexpr std::string_view kReadinessSnapshotInvalid = "本地 API 环境操作就绪度快照关系无效";
constexpr std::string_view kIsolationSnapshotInvalid = "本地 API 运行中环境隔离审计快照关系无效";
constexpr std::string_view kRecoverySnapshotInvalid = "本地 API 恢复代理状态快照关系无效";

// The words the runtimeRecoveryState filter accepts. The filter compares them with what
// recovery_state_word wrote into the profile, so a state added there needs its word here too, or
// filtering by it is refused with 400.
constexpr std::array<std::string_view, 5> kRecoveryStates{"stopped", "live", "recovered-verified",
                                                          "recovered-proxy-restart-required", "recovered-unverifiable"};
constexpr std::array<std::string_view, 5> kProxyStatuses{"unchecked", "checking", "online", "failed", "stale"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view text) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Returns -1 for a character that is no hex digit, so callers must test for >= 0 before using the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view raw) {
  // Bytes are gathered first and checked as UTF-8 only at the end, because one character may be
  // spread over several escapes, as in "%C3%A9".
  std::string bytes;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      bytes += ' ';
    } else if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter 'A'. Stepping by 2 here plus the loop's own step
      // passes all three characters. A cut or malformed escape such as "%4" or "%zz" does not get
      // here and stays as literal text.
      bytes += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      bytes += raw[i];
    }
  }
  return to_valid_utf8_lossy(bytes);
}


// Only the exact lowercase words count; "1", "True" and an empty value are refused.
Result<bool> boolean_rule(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return fail("query boolean must be true or false");
}

// Each field is preceded by its length as four bytes, highest first, so field borders are part of
// the hash. Without that, "ab" then "c" would hash like "a" then "bc". A two-byte field gets the
// prefix 0, 0, 0, 2.
void feed(Sha256& digest, std::string_view field) {
  const std::uint32_t length = static_cast<std::uint32_t>(field.size());
  const char prefix[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                          static_cast<char>(length >> 8), static_cast<char>(length)};
  digest.update(std::string_view(prefix, 4));
  digest.update(field);
}

// nextOffset is null once nothing is left. With total 120, offset 50 and 50 items taken, next is
// 100; from offset 100 with 20 taken it is 120, which is not below the total, so null. The sum
// stops at UINT64_MAX instead of wrapping to a small offset that would look like a further page.
json page_object(std::uint64_t total, const ListQuery& query, std::uint64_t taken) {
  const std::uint64_t next = query.offset > UINT64_MAX - taken ? UINT64_MAX : query.offset + taken;
  return json{{"total", total}, {"offset", query.offset}, {"limit", query.limit},
              {"nextOffset", next < total ? json(next) : json(nullptr)}};
}

// Skips `offset`, takes at most `limit`, in order.
json page_of(const std::vector<json>& items, const ListQuery& query, const char* member) {
  json taken = json::array();
  // An offset at or past the end gives an empty array, not an error.
  for (std::uint64_t i = query.offset; i < items.size() && taken.size() < query.limit; ++i) taken.push_back(items[i]);
  // Counted before the array is moved into the result, as a moved-from array can no longer be
  // asked for its size.
  const std::uint64_t count = taken.size();
  return json{{member, std::move(taken)}, {"page", page_object(items.size(), query, count)}};
}

// Puts the tags into one text for the q filter: "a" and "b" become "a b". No tags give an empty
// text.
std::string joined_tags(const json& tags) {
  std::string out;
  for (const auto& tag : tags) {
    if (!out.empty()) out += ' ';
    out += tag.get<std::string>();
  }
  return out;
}

bool visible(const api_access::ApiPrincipal& caller, const profiles::ProfileView& view) {
  return api_access::principal_allows_profile_group(caller, view.profile.group);
}

// Uppercase digits are refused. This is the form profile_revision_tag produces, so a revision can
// be compared as plain text.
bool is_lower_hex_64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The members every observation shares, around its one payload member.
json observation_envelope(std::string generated_at, const char* member, json payload, bool stable) {
  // The payload goes under the name the caller chose, while readOnly and privateInputsOmitted are
  // fixed statements, not computed from the payload.
  json out = json::object();
  out["formatVersion"] = 1;
  out["apiVersion"] = std::string(kApiVersion);
  out["appVersion"] = std::string(config::kAppVersion);
  out["generatedAt"] = std::move(generated_at);
  out[member] = std::move(payload);
  out["observationStable"] = stable;
  out["readOnly"] = true;
  out["privateInputsOmitted"] = true;
  return out;
}

// Both members must be present: operator[] on a const json does not add a missing key.
bool envelope_constants_hold(const json& observation) {
  return observation["apiVersion"] == kApiVersion && observation["appVersion"] == config::kAppVersion;
}

// A profile in a group the caller may not see gives null just like an unknown id, so the two
// cannot be told apart by the answer. The pointer leads into `read` and is valid only as long as
// that vector is unchanged.
const json* find_visible(const std::vector<json>& read, std::string_view id, const api_access::ApiPrincipal& caller) {
  for (const json& item : read)
    if (item["id"].get_ref<const std::string&>() == id &&
        api_access::principal_allows_profile_group(caller, item["group"].get_ref<const std::string&>()))
      return &item;
  return nullptr;
}

// Drops hidden profiles before anything is counted, so a page's total does not reveal how many
// profiles exist in other groups.
Result<std::vector<json>> visible_profiles(command::AppContext& app, const api_access::ApiPrincipal& caller) {
  auto views = TRY(profiles::list_profile_views_for_app(app));
  std::vector<json> out;
  for (const auto& view : views)
    if (visible(caller, view)) out.push_back(to_api_profile(view));
  return out;
}

// Takes no principal: every proxy record of the workspace is returned, in the order the store
// sorted them.
Result<std::vector<json>> all_proxies() {
  auto root = TRY(cloud_account::resolve_workspace_dir());
  auto records = TRY(proxies::load_sorted_proxy_records(root));
  std::vector<json> out;
  for (const auto& record : records) out.push_back(to_api_proxy(record));
  return out;
}

// An absent filter lets everything pass. Otherwise the whole group name must match, with only
// ASCII letters compared regardless of case, unlike q, which is matched against several texts.
bool group_matches(const std::optional<std::string>& filter, const json& item) {
  return !filter || ascii_iequals(*filter, item["group"].get<std::string>());
}

}  // namespace

Result<std::optional<std::string>> parse_query_text(std::string_view raw) {
  std::string trimmed = trim_unicode_whitespace(raw);
  // Blank text means no filter, so "q=" and "q=%20" behave as if q had not been sent.
  if (trimmed.empty()) return std::optional<std::string>{};
  // The limit counts code points after trimming, not bytes: 100 Chinese characters take 300 bytes
  // in UTF-8 and still pass. A text whose code points cannot be counted is refused as well.
  auto length = code_point_count(trimmed);
  if (!length || *length > 100 || has_control_characters(trimmed)) return fail("query value is invalid or too long");
  return std::optional<std::string>(std::move(trimmed));
}

// Strict by design of its branches: a repeated, unknown or malformed parameter fails the whole
// query instead of being skipped. An absent query yields the defaults of ListQuery.
Result<ListQuery> parse_list_query(const std::optional<std::string>& query, ListKind kind) {
  ListQuery out;
  if (!query) return out;
  std::set<std::string> seen;
  std::size_t pairs = 0;
  std::string_view rest = *query;
  // The second condition lets an empty query enter once and leave through the break below. Empty
  // pieces, as in "&&limit=5&", are passed over and do not count as pairs.
  while (!rest.empty() || pairs == 0) {
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) {
      if (rest.empty()) break;
      continue;
    }
    // Checked before decoding, so the ninth pair ends the parse without further work on it.
    if (++pairs > 8) return fail("too many query parameters");
    std::size_t eq = piece.find('=');
    const std::string name = form_decode(piece.substr(0, eq));
    // A name without '=' has an empty value: a bare "q" means no filter, while a bare "favorite"
    // fails the boolean rule.
    const std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    // Compares decoded names, so "%71=a&q=b" is a duplicate, since %71 is 'q'.
    if (!seen.insert(name).second) return fail("duplicate query parameter");
    const bool profiles = kind == ListKind::Profiles;
    if (name == "q") {
      out.q = TRY(parse_query_text(value));
    } else if (name == "group") {
      out.group = TRY(parse_query_text(value));
    } else if (name == "limit") {
      auto n = parse_plus_decimal(value);
      if (!n) return fail("invalid page limit");
      // A limit of 0 is refused, which means a page holds at least one item whenever the offset
      // lies inside the list.
      if (*n == 0 || *n > 100) return fail("page limit is out of range");
      out.limit = *n;
    } else if (name == "offset") {
      auto n = parse_plus_decimal(value);
      if (!n) return fail("invalid page offset");
      // Offsets run from 0 to 5000 inclusive, so items further back can be reached only by
      // narrowing the filters or through the unpaged list.
      if (*n > 5000) return fail("page offset is out of range");
      out.offset = *n;
    } else if (name == "favorite") {
      out.favorite = TRY(boolean_rule(value));
    } else if (name == "running" && profiles) {
      // A parameter of the other list kind fails this test and ends in the last branch, so
      // "running" on proxies is reported as unsupported, not ignored.
      out.running = TRY(boolean_rule(value));
    } else if (name == "enabled" && !profiles) {
      out.enabled = TRY(boolean_rule(value));
    } else if (name == "status" && !profiles) {
      // The decoded value must equal a listed word exactly; it is neither trimmed nor changed in
      // case.
      if (!one_of(kProxyStatuses, value)) return fail("invalid proxy status filter");
      out.status = value;
    } else if (name == "runtimeRecoveryState" && profiles) {
      if (!one_of(kRecoveryStates, value)) return fail("invalid profile runtime recovery state filter");
      out.runtime_recovery_state = value;
    } else {
      return fail("unsupported query parameter");
    }
  }
  return out;
}

std::string normalize_api_time(std::string_view text) {
  std::string candidate(text);
  // Index 10 is the place right after a ten-character date. "2024-05-01 08:00:00Z" has a space
  // there and is turned into the 'T' form before parsing.
  if (candidate.size() > 10 && (candidate[10] == ' ' || candidate[10] == 't')) candidate[10] = 'T';
  auto at = parse_rfc3339(candidate);
  // Gives back the original text, not the candidate whose separator may have been altered.
  if (!at) return std::string(text);
  // Nine fraction digits and "Z", whatever the instant.
  const auto since_epoch = at->time_since_epoch().count();
  // The remainder of a negative count is negative in C++, so one second is added and the remainder
  // taken again. One nanosecond before 1970 is -1, which becomes 999999999; subtracting that from
  // the instant lands on the whole second 23:59:59 before the epoch.
  const std::int64_t nanos = ((since_epoch % 1000000000) + 1000000000) % 1000000000;
  std::string whole = format_rfc3339(*at - std::chrono::nanoseconds(nanos));
  // The first 19 characters are the date and time down to the second. The fraction and zone that
  // follow are dropped and written anew, so the width is the same for each parsed time.
  whole = whole.substr(0, 19);
  // Room for the dot, nine digits and the terminating zero.
  char fraction[11];
  std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
  return whole + fraction + "Z";
}

// Hashes the public projection in a fixed order. Adding, dropping or reordering a field changes
// the tag of every profile, and revisions held by clients then stop matching. The profileRevision
// member is left out, which lets the tag be recomputed from a finished object.
std::string profile_revision_tag(const json& p) {
  Sha256 digest;
  auto flag = [](const json& v) { return v.get<bool>() ? "1" : "0"; };
  // A null and an empty text feed the same empty field, so switching between them does not change
  // the tag.
  auto optional_text = [](const json& v) { return v.is_null() ? std::string() : v.get<std::string>(); };
  feed(digest, "dovevid-api-profile-revision-v1");
  feed(digest, p["id"].get<std::string>());
  feed(digest, p["name"].get<std::string>());
  feed(digest, p["group"].get<std::string>());
  // The number of tags goes in before the tags themselves, so a tag cannot be mistaken for one of
  // the fields that follow the list.
  feed(digest, std::to_string(p["tags"].size()));
  for (const auto& tag : p["tags"]) feed(digest, tag.get<std::string>());
  feed(digest, flag(p["favorite"]));
  feed(digest, flag(p["launchPaused"]));
  feed(digest, flag(p["running"]));
  feed(digest, optional_text(p["lastOpenedAt"]));
  feed(digest, p["updatedAt"].get<std::string>());
  feed(digest, p["proxyMode"].get<std::string>());
  feed(digest, flag(p["requireProxy"]));
  feed(digest, p["locale"].get<std::string>());
  feed(digest, flag(p["launchReady"]));
  feed(digest, optional_text(p["launchBlocker"]));
  feed(digest, p["runtimeRecoveryState"].get<std::string>());
  Sha256Digest out = digest.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each byte gives two digits, high half first: 0x3f becomes '3' then 'f'. The 32 bytes of
  // SHA-256 make the 64 characters is_lower_hex_64 asks for.
  for (std::uint8_t b : out) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// Also defines what a revision covers, since the tag is computed from this object. A new member
// here is not part of the tag until profile_revision_tag feeds it.
json to_api_profile(const profiles::ProfileView& view) {
  const profiles::BrowserProfile& p = view.profile;
  json out = json::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["group"] = p.group;
  out["tags"] = p.tags;
  out["favorite"] = p.favorite;
  out["launchPaused"] = p.launchPaused;
  out["running"] = p.running;
  out["lastOpenedAt"] = p.lastOpenedAt ? json(normalize_api_time(*p.lastOpenedAt)) : json(nullptr);
  // Times are normalized before hashing, so two spellings of one instant lead to the same
  // revision.
  out["updatedAt"] = normalize_api_time(p.updatedAt);
  out["proxyMode"] = p.proxyMode;
  out["requireProxy"] = p.requireProxy;
  out["locale"] = p.locale;
  out["launchReady"] = view.launchReady;
  out["launchBlocker"] = view.launchBlocker ? json(*view.launchBlocker) : json(nullptr);
  out["runtimeRecoveryState"] = std::string(profiles::recovery_state_word(view.runtimeRecoveryState));
  // Has to come last: the tag reads the members set above.
  out["profileRevision"] = profile_revision_tag(out);
  return out;
}

// Unlike the profile projection, this carries no revision tag, and lastCheckedAt is passed on as
// stored, without normalize_api_time.
json to_api_proxy(const proxies::ProxyRecord& r) {
  json out = json::object();
  out["id"] = r.id;
  out["name"] = r.name;
  out["provider"] = r.provider;
  out["group"] = r.group;
  out["tags"] = r.tags;
  out["expiresOn"] = r.expires_on ? json(*r.expires_on) : json(nullptr);
  out["favorite"] = r.favorite;
  out["enabled"] = r.enabled;
  out["assignmentLimit"] = r.assignment_limit;
  out["proxyMode"] = r.proxy_mode;
  out["status"] = r.status;
  // True only when both addresses are known and differ; with either one missing it is false. The
  // addresses themselves are not put into the answer.
  out["networkIdentityReviewRequired"] = r.exit_ip && r.confirmed_exit_ip && *r.exit_ip != *r.confirmed_exit_ip;
  out["country"] = r.country;
  out["region"] = r.region;
  out["city"] = r.city;
  out["latencyMs"] = r.latency_ms ? json(*r.latency_ms) : json(nullptr);
  out["lastCheckedAt"] = r.last_checked_at ? json(*r.last_checked_at) : json(nullptr);
  out["assignedProfiles"] = r.assigned_profiles;
  return out;
}

LocalApiResponse handle_list_profiles(command::AppContext& app, const api_access::ApiPrincipal& caller) {
  auto items = visible_profiles(app, caller);
  if (!items) return error_response(500, items.error());
  LocalApiResponse response;
  response.body = json{{"profiles", json(std::move(*items))}};
  return response;
}

LocalApiResponse handle_page_profiles(command::AppContext& app, const std::optional<std::string>& query,
                                      const api_access::ApiPrincipal& caller) {
  // The query is checked before the profiles are loaded, so a bad one gets its 400 even when
  // loading would fail with 500.
  auto parsed = parse_list_query(query, ListKind::Profiles);
  if (!parsed) return error_response(400, parsed.error());
  auto items = visible_profiles(app, caller);
  if (!items) return error_response(500, items.error());
  std::vector<json> kept;
  // Filters combine with "and", and paging comes after them, so the page's total counts the
  // matches, not all visible profiles.
  for (json& item : *items) {
    if (parsed->q && !text_matches_any({item["name"], item["group"], joined_tags(item["tags"])}, *parsed->q)) continue;
    if (!group_matches(parsed->group, item)) continue;
    if (parsed->running && item["running"].get<bool>() != *parsed->running) continue;
    if (parsed->runtime_recovery_state && item["runtimeRecoveryState"] != *parsed->runtime_recovery_state) continue;
    if (parsed->favorite && item["favorite"].get<bool>() != *parsed->favorite) continue;
    // Moves the object out, so `items` must not be read after this loop.
    kept.push_back(std::move(item));
  }
  LocalApiResponse response;
  response.body = page_of(kept, *parsed, "profiles");
  return response;
}

LocalApiResponse handle_list_proxies(command::AppContext&) {
  // The context goes unused because all_proxies finds the workspace by itself.
  auto items = all_proxies();
  if (!items) return error_response(500, items.error());
  LocalApiResponse response;
  response.body = json{{"proxies", json(std::move(*items))}};
  return response;
}

LocalApiResponse handle_page_proxies(command::AppContext&, const std::optional<std::string>& query) {
  auto parsed = parse_list_query(query, ListKind::Proxies);
  if (!parsed) return error_response(400, parsed.error());
  auto items = all_proxies();
  if (!items) return error_response(500, items.error());
  std::vector<json> kept;
  for (json& item : *items) {
    // The search covers provider and location besides name, group and tags. One matching text is
    // enough to pass this filter, but the others below must still hold.
    if (parsed->q && !text_matches_any({item["name"], item["provider"], item["group"], joined_tags(item["tags"]),
                                        item["country"], item["region"], item["city"]},
                                       *parsed->q))
      continue;
    if (!group_matches(parsed->group, item)) continue;
    if (parsed->favorite && item["favorite"].get<bool>() != *parsed->favorite) continue;
    if (parsed->enabled && item["enabled"].get<bool>() != *parsed->enabled) continue;
    if (parsed->status && item["status"] != *parsed->status) continue;
    kept.push_back(std::move(item));
  }
  LocalApiResponse response;
  response.body = page_of(kept, *parsed, "proxies");
  return response;
}

// Applies no caller filter. Its result must pass through find_visible, as
// read_authoritative_profile does, before anything of it is shown.
Result<std::vector<json>> read_api_profiles(command::AppContext& app) {
  auto views = TRY(profiles::list_profile_views_for_app(app));
  std::vector<json> out;
  out.reserve(views.size());
  for (const auto& view : views) out.push_back(to_api_profile(view));
  return out;
}

ProfileReadOutcome read_authoritative_profile(const std::vector<json>& first, const std::vector<json>& second,
                                              std::string_view id, const api_access::ApiPrincipal& caller) {
  const json* a = find_visible(first, id, caller);
  const json* b = find_visible(second, id, caller);
  // Absent from both reads is a steady state. Present in only one means the profile appeared,
  // vanished or changed to or from a visible group in between, which counts as Changed.
  if (!a && !b) return {ProfileReadKind::NotFound, {}, {}};
  // Compares the whole projection, so a differing running flag or launch blocker is enough to
  // refuse.
  if (!a || !b || *a != *b) return {ProfileReadKind::Changed, {}, std::string(kChangedDuringRead)};
  json result = observation_envelope(format_rfc3339(now_utc()), "profile", *a, true);
  // Checked before it leaves: a result that does not describe the requested profile is never handed out.
  const json& profile = result["profile"];
  // The tag is computed again from the payload and the id is compared with the requested one, so
  // the envelope, the profile and its revision are known to belong together.
  const bool sound = envelope_constants_hold(result) &&
                     parse_rfc3339(result["generatedAt"].get_ref<const std::string&>()).has_value() &&
                     profile["id"] == id && profiles::is_valid_profile_id(id) &&
                     is_lower_hex_64(profile["profileRevision"].get_ref<const std::string&>()) &&
                     profile["profileRevision"] == profile_revision_tag(profile);
  // Reported as Changed, so the route answers 409 and sends none of the result.
  if (!sound) return {ProfileReadKind::Changed, {}, std::string(kReadSnapshotInvalid)};
  return {ProfileReadKind::Found, std::move(result), {}};
}

LocalApiResponse handle_read_profile(command::AppContext& app, std::string_view path,
                                     const std::optional<std::string>& query, const LocalApiRequest& request,
                                     const api_access::ApiPrincipal& caller) {
  // A bare "?" with nothing after it is accepted; any other query is refused.
  if (query && !query->empty()) return error_response(400, "profile read does not accept query parameters");
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // "/v2/profiles/abc/" loses its outer slashes and splits into three parts. A doubled slash
  // inside, as in "/v2/profiles//abc", yields a fourth, empty part and so a 404.
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() != 3 || parts[0] != "v2" || parts[1] != "profiles" || parts[2].empty())
    return error_response(404, "not found");
  const std::string_view id = parts[2];
  if (!profiles::is_valid_profile_id(id)) return error_response(400, "invalid profile id");
  // The header is optional. When present it must have the exact form of a revision, so a malformed
  // value gets 400 here and not a misleading 412 later.
  const std::string* expected = request.header("if-profile-revision");
  if (expected && !is_lower_hex_64(*expected)) return error_response(400, "invalid profile revision");

  // Declared outside the block so that it outlives the guard; the lock is released before the
  // answer is put together.
  ProfileReadOutcome outcome;
  {
    // Held over both reads, so no stored change falls between them; what moves without the lock (browsers
    // starting or ending) shows as a difference between the two.
    auto guard = app.state<profiles::RuntimeState>().acquire_profile_operation_lock();
    // Failing to get the lock is answered as a conflict, not as a server error.
    if (!guard) return error_response(409, "profile state is changing");
    auto first = read_api_profiles(app);
    if (!first) return error_response(500, "profile state is unavailable");
    auto second = read_api_profiles(app);
    if (!second) return error_response(500, "profile state is unavailable");
    outcome = read_authoritative_profile(*first, *second, id, caller);
  }
  if (outcome.kind == ProfileReadKind::NotFound) return error_response(404, "profile not found or not accessible");
  if (outcome.kind == ProfileReadKind::Changed) return error_response(409, "profile observation changed");
  // Compared only after the visibility check, so a hidden profile answers 404 whatever revision
  // was sent.
  if (expected && *expected != outcome.result["profile"]["profileRevision"].get_ref<const std::string&>())
    return error_response(412, "profile revision changed");
  LocalApiResponse response;
  response.body = std::move(outcome.result);
  return response;
}

Result<json> build_readiness_observation(const std::filesystem::path& workspace) {
  auto summary = TRY(operation_history::build_operation_readiness_summary(workspace));
  // An unstable summary is still served, with observationStable false in the envelope.
  json observation = observation_envelope(summary.generated_at, "operationHistoryActions",
                                          operation_history::readiness_summary_to_json(summary),
                                          summary.observation_stable);
  // Runs after the JSON is built but before it is returned, so a summary that fails validation
  // does not reach the caller.
  TRY(operation_history::validate_operation_readiness_summary(summary));
  if (!envelope_constants_hold(observation) || observation["generatedAt"] != summary.generated_at ||
      observation["observationStable"] != summary.observation_stable)
    return fail(std::string(kReadinessSnapshotInvalid));
  return observation;
}

// Checks the finished JSON and not the report it came from, so that what is tested is what would
// be sent.
Status check_isolation_audit_observation(const json& o) {
  const auto invalid = [] { return Status(fail(std::string(kIsolationSnapshotInvalid))); };
  if (!o.is_object() || !o.contains("runtimeIsolation") || !o["runtimeIsolation"].is_object()) return invalid();
  const json& r = o["runtimeIsolation"];
  if (!envelope_constants_hold(o) || !r.contains("generatedAt") || o["generatedAt"] != r["generatedAt"]) return invalid();
  // A missing member reads as null through value(), which equals neither constant, so absence is
  // refused like a wrong value.
  if (r.value("formatVersion", json()) != 1 || r.value("appVersion", json()) != config::kAppVersion) return invalid();
  static constexpr std::array<const char*, 10> kCounters{
      "activeProfiles", "verifiedProfiles", "sharedDataDirectories", "dataDirectoryMismatches",
      "processOwnershipConflicts", "debuggingEndpointConflicts", "debuggingEndpointMismatches",
      "proxyRouteMismatches", "orphanManagedTrees", "unverifiableManagedTrees"};
  std::map<std::string, std::uint64_t> n;
  for (const char* name : kCounters) {
    // The sign is tested before the unsigned read, because a negative number would otherwise turn
    // into a huge count.
    if (!r.contains(name) || !r[name].is_number_integer() || r[name].get<std::int64_t>() < 0) return invalid();
    n[name] = r[name].get<std::uint64_t>();
    if (n[name] > 100000) return invalid();
  }
  const std::uint64_t active = n["activeProfiles"];
  // These counters may not exceed the active profiles. Shared directories, the two conflict
  // counters and orphan trees are left out of this bound and have only the general limit of
  // 100000.
  for (const char* bounded : {"verifiedProfiles", "dataDirectoryMismatches", "debuggingEndpointMismatches",
                              "proxyRouteMismatches", "unverifiableManagedTrees"})
    if (n[bounded] > active) return invalid();
  for (const char* flag : {"observationStable", "processIdentityBound", "reparseBoundaryVerified", "readOnly",
                           "privateInputsOmitted"})
    if (r.value(flag, json()) != true) return invalid();
  // Unverifiable trees are not added to the problems, as they have a status of their own. With
  // seven counters of at most 100000 each, the sum stays within 700000.
  std::uint64_t problems = 0;
  for (const char* counted : {"sharedDataDirectories", "dataDirectoryMismatches", "processOwnershipConflicts",
                              "debuggingEndpointConflicts", "debuggingEndpointMismatches", "proxyRouteMismatches",
                              "orphanManagedTrees"})
    problems = problems > UINT64_MAX - n[counted] ? UINT64_MAX : problems + n[counted];
  const json status = r.value("status", json());
  const std::uint64_t unverifiable = n["unverifiableManagedTrees"], verified = n["verifiedProfiles"];
  // Starts false, so an unknown or missing status is refused. With active 3, verified 2,
  // unverifiable 1 and no problems, only "unverifiable" agrees, since 2 + 1 = 3. A single problem
  // leaves "drift-detected" as the one accepted status, whatever the other counts.
  bool agrees = false;
  if (status == "healthy") agrees = problems == 0 && unverifiable == 0 && verified == active;
  else if (status == "unverifiable") agrees = problems == 0 && unverifiable > 0 && verified + unverifiable == active;
  else if (status == "drift-detected") agrees = problems > 0;
  if (!agrees) return invalid();
  return ok();
}

Result<json> build_isolation_audit_observation(const std::filesystem::path& workspace, profiles::RuntimeState& state) {
  auto report = TRY(profiles::build_runtime_isolation_audit(workspace, state));
  json payload = json::parse(profiles::serialize_runtime_isolation_audit_report(report).dump());
  // Passes true for the stable flag; the check below backs this up by refusing a payload whose own
  // observationStable is not true.
  json observation = observation_envelope(report.generatedAt, "runtimeIsolation", std::move(payload), true);
  TRY(check_isolation_audit_observation(observation));
  return observation;
}

Result<json> build_recovery_status_observation(command::AppContext& app, profiles::RuntimeState& state) {
  auto summary = TRY(profiles::build_runtime_recovery_summary(app, state));
  json observation = observation_envelope(summary.generatedAt, "runtimeRecovery",
                                          json::parse(profiles::to_json(summary).dump()), summary.observationStable);
  // Only success or failure matters here; the actions themselves are discarded.
  TRY(profiles::runtime_recovery_operator_actions(summary));
  if (!envelope_constants_hold(observation) || observation["generatedAt"] != summary.generatedAt ||
      observation["observationStable"] != summary.observationStable)
    return fail(std::string(kRecoverySnapshotInvalid));
  return observation;
}

}  // namespace dovevid::local_api
