/*
 * Creates one browser profile for each pool proxy that is unbound, ready to launch, has its
 * credential and passed a valid check. A preview reads profiles, proxies and credentials, decides
 * row by row, and hashes the result into a token. The commit repeats that work on freshly read
 * state and writes only if the token still matches. Both hold the profile operation lock and then
 * the proxy metadata lock until they return. After the write, the profile store, the directories,
 * the pool and the credentials are read back and compared with what was expected.
 */
#include "proxy_assignment/from_proxies.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/import_rows.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "proxies/availability.hpp"
#include "proxies/proxy_check.hpp"
#include "proxies/proxy_credentials.hpp"
#include "proxies/proxy_store.hpp"
#include "proxy_assignment/engine.hpp"

namespace dovevid::proxy_assignment {

namespace fs = std::filesystem;
using access_control::AccessPermission;
using profiles::BrowserProfile;
using proxies::ProxyRecord;

namespace {

// Serves both as the group of a generated profile and as a tag on it.
constexpr std::string_view kTag = "代理环境";
constexpr std::string_view kColor = "#216e5c";
constexpr std::string_view kLocale = "en-US";
constexpr std::size_t kProviderTagLimit = 24;
// The bare name and the suffixes 2 to 5001 give 5001 candidates, one more than the 5000 profiles
// that the limit message below allows.
constexpr int kLastNameSuffix = 5001;

bool has_c0_or_c1(std::string_view text) { return has_control_characters(text); }

// The first `count` code points of valid UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t count) {
  // The position moves by whole code points, so the cut never splits a multi-byte character. Text
  // with fewer than `count` code points comes back whole.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n)
    if (!decode_utf8(text, pos)) break;
  return std::string(text.substr(0, pos));
}

std::string trim_end(std::string_view text) {
  // Only the end can carry white space here: the base was trimmed at both ends before the cut.
  return trim_unicode_whitespace(text);
}

// Finds a free name and reserves it in `taken` in the same step. Two proxies called Tokyo in one
// plan therefore become "Tokyo" and "Tokyo (2)". The caller must pass the same set for the whole
// plan, filled with the existing names.
Result<std::string> unique_profile_name(std::string_view proxy_name, std::unordered_set<std::string>& taken) {
  const std::string base = trim_unicode_whitespace(proxy_name);
  // The planner passes this failure on, so a single ready proxy with a blank name or a control
  // character in it stops the whole preview instead of becoming a skipped row.
  if (base.empty() || has_c0_or_c1(base)) return fail(std::string("代理名称无法转换为安全的环境名称"));
  for (int n = 1; n <= kLastNameSuffix; ++n) {
    const std::string suffix = n == 1 ? std::string() : format_message(" ({})", n);
    // The suffix is plain ASCII, so its byte size equals its length in characters: " (2)" takes 4
    // and the base is cut to the limit minus 4. Trimming after the cut avoids a double space when
    // the cut falls right behind a space inside the name.
    std::string candidate = trim_end(first_code_points(base, kGeneratedNameLimit - suffix.size())) + suffix;
    if (taken.insert(candidate).second) return candidate;
  }
  return fail(std::string("无法为代理生成唯一的环境名称"));
}

// Joins the stored record with live state: a record that looks assignable is still held back while
// a check of that proxy runs.
bool proxy_is_ready_for_assignment(const ProxyRecord& proxy) {
  return proxies::proxy_record_is_assignable(proxy) && !proxies::is_proxy_check_running(proxy.id);
}

// Hashes the compact text of the whole list, so a change in any field that text contains, or in
// the order of the profiles, gives another digest.
Result<std::string> profile_state_digest(const std::vector<BrowserProfile>& profiles) {
  auto text = profiles::write_profile_list_compact(profiles);
  if (!text) return fail(std::string("按代理生成环境的环境状态摘要生成失败"));
  return sha256_upper_hex(*text);
}

// Credential readiness is hashed next to each record because it is read separately from it.
// Removing a stored credential thus changes the digest even if the record stays the same. The
// order of the list counts too, so callers load it sorted.
Result<std::string> proxy_state_digest(const std::vector<ProxyRecord>& proxy_list, const CredentialReadiness& readiness) {
  Json list = Json::array();
  for (const auto& proxy : proxy_list) {
    auto it = readiness.find(proxy.id);
    Json entry = Json::object();
    entry["proxy"] = proxies::proxy_record_to_json(proxy);
    // A proxy without an entry in the map counts as not ready, the same reading the planner uses.
    entry["credentialReady"] = it != readiness.end() && it->second;
    list.push_back(std::move(entry));
  }
  auto text = dump_json_compact(list);
  if (!text) return fail(std::string("按代理生成环境的代理状态摘要生成失败"));
  return sha256_upper_hex(*text);
}

Json rows_json(const std::vector<ProfileFromProxyRow>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(to_json(row));
  return out;
}

// Holds exactly what the preview token covers. The request id and the generation time are left
// out: the commit plans again at a later moment, and with the time included its token could never
// match. The app version is in, so a token made by another version is refused. Adding, removing or
// reordering a field here changes the token.
Json token_document(const ProfileFromProxyPreview& p) {
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = std::string(kAppVersion);
  j["profileStateSha256"] = p.profileStateSha256;
  j["proxyStateSha256"] = p.proxyStateSha256;
  j["existingProfileTotal"] = p.existingProfileTotal;
  j["proxyTotal"] = p.proxyTotal;
  j["creatable"] = p.creatable;
  j["skipped"] = p.skipped;
  j["rows"] = rows_json(p.rows);
  j["profileStateVerified"] = true;
  j["proxyStateVerified"] = true;
  return j;
}

// The set removes duplicates, so a provider equal to the fixed tag yields one tag, and it returns
// the tags sorted. The limit of 24 is in code points and applies to the provider as stored,
// surrounding white space included. A provider that is blank, too long or holds control characters
// is left out without an error.
std::vector<std::string> profile_tags(const ProxyRecord& proxy) {
  std::set<std::string> tags{std::string(kTag)};
  const std::string trimmed = trim_unicode_whitespace(proxy.provider);
  auto length = code_point_count(proxy.provider);
  if (!trimmed.empty() && length && *length <= kProviderTagLimit && !has_c0_or_c1(proxy.provider))
    tags.insert(proxy.provider);
  return {tags.begin(), tags.end()};
}

// Fresh ids for new profiles; tests replace the source to know the ids in advance.
std::string (*g_new_profile_id)() = &new_uuid_v4;

// Undoes directory creation, newest first. fs::remove deletes a directory only if it is empty, so
// one that already has content stays. Errors are ignored because the caller is about to return the
// failure that led here.
void remove_created_profile_dirs(const std::vector<fs::path>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    std::error_code ignored;
    fs::remove(*it, ignored);
  }
}

}  // namespace

// Passing null restores the normal UUID source, which is how a test undoes its replacement.
void set_profile_id_source_for_tests(std::string (*source)()) { g_new_profile_id = source ? source : &new_uuid_v4; }

// Both optional fields are written as null when absent, so each row has the same keys. A creatable
// row carries a profile name and no reason, a skipped one the reverse.
Json to_json(const ProfileFromProxyRow& row) {
  Json j = Json::object();
  j["proxyId"] = row.proxyId;
  j["proxyName"] = row.proxyName;
  j["profileName"] = row.profileName ? Json(*row.profileName) : Json(nullptr);
  j["creatable"] = row.creatable;
  j["reason"] = row.reason ? Json(*row.reason) : Json(nullptr);
  return j;
}

Json to_json(const ProfileFromProxyPreview& p) {
  // The fields are taken from the document the token is computed from, so what the user sees and
  // what was hashed cannot drift apart.
  Json doc = token_document(p);
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = std::string(kAppVersion);
  j["generatedAt"] = p.generatedAt;
  j["requestId"] = p.requestId;
  j["previewToken"] = p.previewToken;
  for (const char* key : {"profileStateSha256", "proxyStateSha256", "existingProfileTotal", "proxyTotal", "creatable",
                          "skipped", "rows", "profileStateVerified", "proxyStateVerified"})
    j[key] = std::move(doc[key]);
  return j;
}

// Looks at the arguments alone, so both commands can refuse a malformed request before they check
// permission or take a lock.
Status validate_profile_from_proxy_request(std::string_view request_id, std::uint64_t expected_proxy_total) {
  if (!is_uuid_v4_text(request_id)) return fail(std::string("按代理生成环境的请求身份无效"));
  if (expected_proxy_total < 1 || expected_proxy_total > kFromProxiesProxyLimit)
    return fail(std::string("按代理生成环境的代理数量无效"));
  return ok();
}

// Keeps a missing credential apart from an unreadable one. A missing credential gives false and
// later a skipped row; a read error ends the call, since the planner could not tell which of the
// two states to hash. Proxies without authentication are ready without a lookup.
Result<CredentialReadiness> read_proxy_credential_readiness(const std::vector<ProxyRecord>& proxy_list) {
  CredentialReadiness readiness;
  for (const auto& proxy : proxy_list) {
    if (!proxy.has_authentication) {
      readiness[proxy.id] = true;
      continue;
    }
    auto credential = proxies::load_proxy_credential_for_record(proxy);
    // The keyring's own message may name the entry; the page gets the fixed text.
    if (!credential) return fail(std::string("无法权威读取代理池的系统凭据，请在代理中心修复后重试"));
    readiness[proxy.id] = credential->has_value();
  }
  return readiness;
}

Result<ProfileFromProxyPreview> plan_profiles_from_proxies(const std::vector<BrowserProfile>& profiles,
                                                           const std::vector<ProxyRecord>& proxy_list,
                                                           const CredentialReadiness& readiness,
                                                           std::string_view request_id) {
  ProfileFromProxyPreview p;
  p.requestId = std::string(request_id);
  p.profileStateSha256 = TRY(profile_state_digest(profiles));
  p.proxyStateSha256 = TRY(proxy_state_digest(proxy_list, readiness));
  p.existingProfileTotal = profiles.size();
  p.proxyTotal = proxy_list.size();

  // Both sets are filled from all existing profiles before the first proxy is judged. Names are
  // trimmed because generated names are trimmed too; otherwise an existing " Tokyo " would not
  // collide with a new "Tokyo".
  std::unordered_set<std::string> bound;
  std::unordered_set<std::string> names;
  for (const auto& profile : profiles) {
    if (profile.proxyId) bound.insert(*profile.proxyId);
    names.insert(trim_unicode_whitespace(profile.name));
  }
  for (const auto& proxy : proxy_list) {
    ProfileFromProxyRow row;
    row.proxyId = proxy.id;
    row.proxyName = proxy.name;
    // The first matching reason wins, so a bound proxy whose check has also expired is reported as
    // bound. The readiness test comes last and also catches a proxy that is being checked at this
    // moment. Only a proxy that passes all four tests takes a name from the set, so skipped ones
    // cause no gaps in the numbering.
    if (bound.contains(proxy.id)) {
      row.reason = "已有环境绑定该代理";
    } else if (auto ready = proxies::check_proxy_launch_readiness(proxy, 1); !ready) {
      row.reason = ready.error();
    } else if (auto it = readiness.find(proxy.id); it == readiness.end() || !it->second) {
      row.reason = "代理系统凭据缺失";
    } else if (!proxy_is_ready_for_assignment(proxy)) {
      row.reason = "代理尚未完成有效检测或检测结果已过期";
    } else {
      row.profileName = TRY(unique_profile_name(proxy.name, names));
      row.creatable = true;
      ++p.creatable;
    }
    p.rows.push_back(std::move(row));
  }
  // The limit applies to the profiles that would be created, not to the size of the pool: a large
  // pool with few usable proxies passes.
  if (p.creatable > kFromProxiesCreateLimit)
    return fail(format_message("单次最多按代理创建 {} 个环境，请先缩小可用代理池", kFromProxiesCreateLimit));
  if (p.existingProfileTotal + p.creatable > kActiveProfileLimit)
    return fail(std::string("创建后将超过 5000 个环境的安全上限"));
  // Cannot wrap below zero, because each proxy adds at most one to the creatable count.
  p.skipped = p.proxyTotal - p.creatable;
  // The token must be computed after the counts and all rows are final, since the document
  // includes them.
  auto bytes = dump_json_compact(token_document(p));
  if (!bytes) return fail(std::string("按代理生成环境的预检令牌生成失败"));
  p.previewToken = sha256_upper_hex(*bytes);
  p.generatedAt = format_rfc3339(proxies::proxy_now());
  return p;
}

// Separates a malformed token from an outdated one, so the user is told to preview again only when
// the state has really moved on.
Status check_profile_from_proxy_token(std::string_view current, std::string_view presented) {
  if (!is_upper_hex_text(presented, 64)) return fail(std::string("按代理生成环境的预检令牌无效"));
  if (current != presented) return fail(std::string("环境、代理或系统凭据在确认前发生变化，请重新预览"));
  return ok();
}

// Expects the list, pool and rows to belong to the same plan and the caller to hold both locks.
// Nothing on disk is touched until every new profile has been built and the full list validated.
Result<WrittenProfilesFromProxies> write_profiles_from_proxies(const fs::path& dir, std::vector<BrowserProfile> list,
                                                               const std::vector<ProxyRecord>& proxy_list,
                                                               const std::vector<ProfileFromProxyRow>& rows) {
  std::vector<const ProfileFromProxyRow*> creatable;
  for (const auto& row : rows)
    if (row.creatable) creatable.push_back(&row);
  // Checked again on the actual arguments, because the rows and the list arrive separately and
  // this is the last point before writing.
  if (creatable.size() > kFromProxiesCreateLimit || list.size() + creatable.size() > kActiveProfileLimit)
    return fail(std::string("按代理生成环境的数量超过安全上限"));

  // Kept so that, after a write error, the stored file can be recognised as still being the old
  // one.
  const std::vector<BrowserProfile> before = list;
  // One time stamp for the whole batch, so all new profiles share it and their created and updated
  // times are equal.
  const std::string stamp = format_rfc3339(now_utc());
  WrittenProfilesFromProxies out;
  for (const ProfileFromProxyRow* row : creatable) {
    auto proxy = std::find_if(proxy_list.begin(), proxy_list.end(), [&](const ProxyRecord& r) { return r.id == row->proxyId; });
    if (proxy == proxy_list.end()) return fail(std::string("预检中的代理已不存在"));
    if (!row->profileName) return fail(std::string("预检中的环境名称缺失"));
    BrowserProfile p;
    p.id = g_new_profile_id();
    p.name = *row->profileName;
    p.group = std::string(kTag);
    p.tags = profile_tags(*proxy);
    p.color = std::string(kColor);
    p.browserEngine = profiles::BrowserEngine::Edge;
    // The profile is bound by proxy id and also carries a copy of mode, host and port. For
    // authentication it gets only a flag, not the credential itself.
    p.proxyId = proxy->id;
    p.proxyMode = proxy->proxy_mode;
    p.requireProxy = true;
    p.proxyHost = proxy->host;
    p.proxyPort = proxy->port;
    p.hasProxyPassword = proxy->has_authentication;
    p.locale = std::string(kLocale);
    p.startUrl = std::string(profiles::kDefaultStartPage);
    p.notes = format_message("由 {} 代理自动创建", proxy->provider);
    p.createdAt = stamp;
    p.updatedAt = stamp;
    out.ids.push_back(p.id);
    list.push_back(std::move(p));
  }
  TRY(profiles::validate_profile_records(list, "按代理生成的环境配置"));

  // Directories come before the store, so the saved list never names a profile whose directory
  // could not be made. If the third of five fails, the first two are removed again and the store
  // has not been touched.
  std::vector<fs::path> created;
  for (const auto& id : out.ids) {
    auto made = profiles::profile_data_dir(dir, id, true);
    if (!made) {
      remove_created_profile_dirs(created);
      return fail("无法创建按代理生成的隔离目录：" + made.error());
    }
    created.push_back(*made);
  }

  // An error from the write does not prove that the old file is still there, so the store is read
  // back. If it equals the old list, the directories are removed and the error returned.
  if (auto written = profiles::write_profile_store(dir, list); !written) {
    auto found = profiles::read_profile_store(dir);
    if (found && *found == before) {
      remove_created_profile_dirs(created);
      return fail(written.error());
    }
    // Neither the old nor the new list can be confirmed here. The directories are kept, since the
    // file may already refer to them and removing them would leave profiles without one.
    if (!found || *found != list)
      return fail(written.error() + "；写入后的环境状态无法确认，现场已保留，请刷新并运行系统诊断");
    // The file holds the new list despite the error: go on as after a good write.
  }
  // Read back after a good write as well. The result also goes to the caller, so the total it
  // reports comes from disk and not from memory.
  out.profiles = TRY(profiles::read_profile_store(dir));
  if (out.profiles != list)
    return fail(std::string("按代理生成环境后的完整配置与预期不一致，现场已保留，请刷新并运行系统诊断"));
  for (const auto& id : out.ids)
    if (!profiles::profile_data_dir(dir, id, false))
      return fail(std::string("按代理生成环境后的隔离目录验证失败，请运行系统诊断"));
  return out;
}

// Built once on first use and kept for the life of the program, so the returned reference stays
// valid.
const record::TypeRef& profile_from_proxy_authorization_type() {
  static const record::TypeRef type = record::record(std::make_shared<const record::RecordSpec>(record::RecordSpec{
      "ProfileFromProxyCommitAuthorization",
      {record::required("requestId", record::text()), record::required("expectedProxyTotal", record::usize()),
       record::required("expectedCreatable", record::usize()),
       record::required("expectedPreviewToken", record::text())}}));
  return type;
}

// Expects the reader's output for the type above: `at` throws if a field is absent, so raw input
// must not be passed in.
ProfileFromProxyCommitAuthorization authorization_from_normalized(const Json& v) {
  return {v.at("requestId").get<std::string>(), v.at("expectedProxyTotal").get<std::uint64_t>(),
          v.at("expectedCreatable").get<std::uint64_t>(), v.at("expectedPreviewToken").get<std::string>()};
}

Result<Json> preview_profiles_from_proxies(command::AppContext& app, std::string_view request_id,
                                           std::uint64_t expected_proxy_total) {
  TRY(validate_profile_from_proxy_request(request_id, expected_proxy_total));
  TRY(access_control::require_access_permission(app, AccessPermission::ProfileManage));
  // The two guards are never used again but must stay named variables, as they hold the locks
  // until the function returns. The commit takes them in the same order; reversing it in one place
  // could make two calls wait for each other.
  auto operation = TRY(app.state<profiles::RuntimeState>().acquire_profile_operation_lock());
  auto proxy_lock = TRY(proxies::lock_proxy_metadata());
  auto profiles = TRY(profiles::load_workspace_profiles(app));
  auto proxy_list = TRY(proxies::load_sorted_proxy_records(TRY(profiles::resolve_workspace_dir())));
  // Catches a page that still shows an older pool, before any credential is read.
  if (proxy_list.size() != expected_proxy_total) return fail(std::string("代理列表已变化，请刷新后重新预览"));
  auto readiness = TRY(read_proxy_credential_readiness(proxy_list));
  return to_json(TRY(plan_profiles_from_proxies(profiles, proxy_list, readiness, request_id)));
}

// Trusts none of the figures in the authorization by themselves: it plans again under the locks
// and requires the token, the proxy total and the creatable count all to agree with what was
// previewed.
Result<Json> commit_profiles_from_proxies(command::AppContext& app, const ProfileFromProxyCommitAuthorization& auth) {
  TRY(validate_profile_from_proxy_request(auth.requestId, auth.expectedProxyTotal));
  if (auth.expectedCreatable > kFromProxiesCreateLimit || !is_upper_hex_text(auth.expectedPreviewToken, 64))
    return fail(std::string("按代理生成环境的预检身份无效"));
  TRY(access_control::require_access_permission(app, AccessPermission::ProfileManage));
  auto operation = TRY(app.state<profiles::RuntimeState>().acquire_profile_operation_lock());
  auto proxy_lock = TRY(proxies::lock_proxy_metadata());
  const fs::path dir = TRY(profiles::resolve_workspace_dir());
  auto profiles = TRY(profiles::read_profile_store(dir));
  auto proxy_list = TRY(proxies::load_sorted_proxy_records(dir));
  if (proxy_list.size() != auth.expectedProxyTotal) return fail(std::string("代理列表已变化，请重新预览"));
  auto readiness = TRY(read_proxy_credential_readiness(proxy_list));
  auto plan = TRY(plan_profiles_from_proxies(profiles, proxy_list, readiness, auth.requestId));
  TRY(check_profile_from_proxy_token(plan.previewToken, auth.expectedPreviewToken));
  // A preview in which every proxy is skipped still has a well-formed token, so the zero count
  // needs its own refusal here.
  if (plan.creatable != auth.expectedCreatable || plan.creatable == 0)
    return fail(std::string("可创建环境数量已变化或当前没有可创建项，请重新预览"));

  auto written = TRY(write_profiles_from_proxies(dir, std::move(profiles), proxy_list, plan.rows));

  // The pool must show exactly one more assigned profile on each used proxy, and nothing else.
  std::vector<ProxyRecord> expected = proxy_list;
  for (const auto& row : plan.rows) {
    if (!row.creatable) continue;
    auto it = std::find_if(expected.begin(), expected.end(), [&](const ProxyRecord& r) { return r.id == row.proxyId; });
    if (it == expected.end()) return fail(std::string("无法复核按代理生成环境后的代理状态"));
    // The pool itself is not written by this function; the raised count is expected to appear when
    // the pool is loaded again. A proxy with 0 assigned must come back with 1, and a skipped one
    // unchanged. The guard keeps a count at the maximum from wrapping to 0.
    if (it->assigned_profiles < std::numeric_limits<std::uint64_t>::max()) ++it->assigned_profiles;
  }
  auto after = TRY(proxies::load_sorted_proxy_records(dir));
  auto readiness_after = TRY(read_proxy_credential_readiness(after));
  // The new profiles are already stored at this point and are not rolled back. The message says
  // so, and the call ends before the audit event.
  if (after != expected || readiness_after != readiness)
    return fail(std::string("环境已写入，但代理或系统凭据状态无法完整复核，请刷新并运行系统诊断"));

  (void)audit::append_audit_event(
      "desktop", "create-profiles-from-proxies", std::nullopt, true,
      format_message("按权威代理池创建 {} 个环境，跳过 {} 个代理", written.ids.size(), plan.skipped));

  Json ids = Json::array();
  for (const auto& id : written.ids) ids.push_back(id);
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = std::string(kAppVersion);
  j["generatedAt"] = format_rfc3339(now_utc());
  j["requestId"] = auth.requestId;
  j["previewToken"] = auth.expectedPreviewToken;
  j["created"] = written.ids.size();
  j["skipped"] = plan.skipped;
  j["ids"] = std::move(ids);
  j["totalProfiles"] = written.profiles.size();
  // These flags can be constants because each check behind them returns early on failure, so
  // reaching this line means all of them passed.
  j["persistedStateVerified"] = true;
  j["profileDirectoriesVerified"] = true;
  j["proxyStateVerified"] = true;
  return j;
}

}  // namespace dovevid::proxy_assignment
