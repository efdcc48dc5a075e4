/*
 * Plans and commits one settings patch across several browser profiles. The command handlers turn
 * JSON arguments into a draft and, for the commit, an authorization; preview and commit then load
 * profiles and proxies and pass them to the same planner. The planner edits its own copy of the
 * profile list, collects a row per target and hashes the outcome into a token, so equal inputs
 * give equal tokens in both paths. The commit goes on to compare that token, write the planned
 * list, read it back and clear superseded proxy passwords. The planner needs reconciled running
 * flags and an already resolved credential readiness.
 */
#include "profiles/bulk_edit.hpp"

#include <algorithm>
#include <unordered_set>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "base/uuid.hpp"
#include "config/app_config.hpp"
#include "profiles/bulk_commands.hpp"
#include "profiles/bulk_runs.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/profile_credentials.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "proxies/availability.hpp"
#include "proxies/proxy_credentials.hpp"
#include "proxies/proxy_store.hpp"

namespace dovevid::profiles {
namespace {

constexpr std::string_view kUnknownName = "未知环境";
constexpr std::string_view kProxyMissing = "所选代理不存在";
// Shared by both ways a confirmation can disagree with the plan: one sent when none is needed, and
// one whose contents differ.
constexpr std::string_view kMismatch = "批量修改保护确认与当前预检不一致，请重新预览";

std::shared_ptr<record::RecordSpec> spec_named(std::string name) {
  auto spec = std::make_shared<record::RecordSpec>();
  spec->name = std::move(name);
  return spec;
}

// A JSON null means "leave this setting alone", which differs from an empty string: an empty
// group, for example, is a real edit that selects the default group.
std::optional<std::string> opt_text(const Json& v) {
  return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}
std::optional<bool> opt_bool(const Json& v) {
  return v.is_null() ? std::nullopt : std::optional<bool>(v.get<bool>());
}
Json json_of(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json json_of(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

// Length limits count code points, not bytes, so a 24-character Chinese tag fits although it takes
// 72 bytes in UTF-8. Text that cannot be decoded is measured in bytes instead.
std::size_t chars(std::string_view text) { return code_point_count(text).value_or(text.size()); }

// The full Unicode lower-case form; the text itself if it is not valid UTF-8 (the JSON reader never lets
// such text through).
std::string lower_form(std::string_view text) { return unicode_lower(text).value_or(std::string(text)); }

// The UUID check runs first, so index 14 is known to exist; it is the first digit of the third
// group, where a UUID carries its version.
bool is_canonical_v4(std::string_view text) { return is_lower_uuid_text(text) && text[14] == '4'; }

// Hashes the compact dump, so the digest depends on the exact members and values handed in. The
// caller's message is returned when the value cannot be dumped.
Result<std::string> digest_of(const Json& value, std::string failure) {
  auto text = dump_json_compact(value);
  if (!text) return fail(std::move(failure));
  return sha256_upper_hex(*text);
}

// Returns the first match as a pointer into the caller's vector; it must not outlive that vector
// or a change to its size.
const BrowserProfile* find_ignoring_case(const std::vector<BrowserProfile>& profiles, std::string_view id) {
  for (const auto& p : profiles)
    if (ascii_iequals(p.id, id)) return &p;
  return nullptr;
}

// Looks up the id exactly as sent, without trimming. Null covers three cases: an action other than
// "bind", no id, and an id the index does not hold.
const proxies::ProxyRecord* chosen_proxy(const BulkEditDraft& draft, const BulkEditProxyIndex& index) {
  if (draft.proxyAction != "bind" || !draft.proxyId) return nullptr;
  auto it = index.find(*draft.proxyId);
  return it == index.end() ? nullptr : &it->second;
}

// A setting counts as a change because it was sent, not because it differs from what a profile
// holds. The order here is the order shown in the preview and in the audit line, and it enters the
// token.
std::vector<std::string> change_labels(const BulkEditDraft& d) {
  std::vector<std::string> out;
  if (d.group) out.emplace_back("分组");
  if (d.tagsMode == "add") out.emplace_back("追加标签");
  if (d.tagsMode == "remove") out.emplace_back("移除标签");
  if (d.tagsMode == "replace") out.emplace_back("替换标签");
  if (d.proxyAction == "bind") out.emplace_back("绑定代理");
  if (d.proxyAction == "unbind") out.emplace_back("解除代理");
  if (d.requireProxy) out.emplace_back(*d.requireProxy ? "开启禁止直连" : "关闭禁止直连");
  if (d.launchPaused) out.emplace_back(*d.launchPaused ? "暂停环境" : "恢复环境");
  if (d.color) out.emplace_back("标识色");
  if (d.locale) out.emplace_back("语言");
  if (d.startUrl) out.emplace_back("启动页");
  if (d.notes) out.emplace_back("备注");
  return out;
}

// Holds the cleaned values beside the draft instead of overwriting it, because the draft digest
// must cover the text as sent.
struct CheckedDraft {
  std::vector<std::string> tags;  // normalised
  std::vector<std::string> changes;
  std::optional<std::string> startUrl;  // normalised
};

// Stops at the first failing rule, so the order of the checks decides which message the user sees.
// It tests the draft alone; problems of single profiles become blocked rows in the planner.
Result<CheckedDraft> check_draft(const BulkEditDraft& d, const BulkEditProxyIndex& proxies, bool credential_ready) {
  static const std::vector<std::string_view> tag_modes{"add", "keep", "remove", "replace"};
  static const std::vector<std::string_view> proxy_actions{"keep", "bind", "unbind"};
  if (std::find(tag_modes.begin(), tag_modes.end(), d.tagsMode) == tag_modes.end()) return fail("标签操作无效");
  if (std::find(proxy_actions.begin(), proxy_actions.end(), d.proxyAction) == proxy_actions.end())
    return fail("代理操作无效");
  // Counts the entries as sent, before blanks and repeats are dropped: 11 entries are refused even
  // if two of them are blank.
  if (d.tags.size() > 10) return fail("标签最多 10 个");
  CheckedDraft out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : d.tags) {
    std::string tag = trim_unicode_whitespace(raw);
    if (tag.empty()) continue;
    if (chars(tag) > 24) return fail("每个标签不超过 24 个字符");
    // Repeats are found by lower-case form and the first spelling wins: "Work", " work " and
    // "Home" leave "Work" and "Home".
    if (seen.insert(lower_form(tag)).second) out.tags.push_back(std::move(tag));
  }
  // "replace" is left out on purpose of this rule's reach: with an empty list it clears the tags
  // of the targets.
  if ((d.tagsMode == "add" || d.tagsMode == "remove") && out.tags.empty())
    return fail("追加或移除标签时至少填写一个标签");
  // Blank entries were dropped above, so "keep" with a list of blanks still passes.
  if (d.tagsMode == "keep" && !out.tags.empty()) return fail("保留标签时不能提交标签内容");
  if (d.group && chars(*d.group) > 60) return fail("分组不超过 60 个字符");
  // A missing id and a blank one are treated alike from here on: both fail for "bind" and both are
  // accepted for the other actions.
  const std::string trimmed_proxy = d.proxyId ? trim_unicode_whitespace(*d.proxyId) : std::string();
  if (d.proxyAction == "bind") {
    if (!is_valid_profile_id(trimmed_proxy) || !proxies.contains(trimmed_proxy)) return fail(std::string(kProxyMissing));
  } else if (!trimmed_proxy.empty()) {
    return fail("仅绑定代理时可提交代理 ID");
  }
  if (d.color && !is_valid_color(*d.color)) return fail("环境标识色格式无效");
  if (d.locale && !is_valid_locale_tag(*d.locale)) return fail("语言代码无效");
  if (d.startUrl) out.startUrl = TRY(normalize_start_url(*d.startUrl));
  if (d.notes && chars(*d.notes) > 2000) return fail("备注不超过 2000 个字符");
  // A draft with both modes at "keep" and no optional set yields no labels, and is refused here
  // rather than planned as an edit that would just move the timestamps.
  out.changes = change_labels(d);
  if (out.changes.empty()) return fail("至少选择一项要修改的设置");
  if (d.proxyAction == "bind" && !credential_ready) return fail("所选代理的系统凭据缺失，请在代理中心修复后重试");
  return out;
}

// Merges by sorting on the lower-case form, then dropping neighbours that match. The sort is
// stable and the profile's own tags go in first, so their spelling survives: own "Beta", "alpha"
// plus extra "ALPHA", "gamma" gives "alpha", "Beta", "gamma". The profile's existing tags are
// reordered too.
std::vector<std::string> added_tags(const std::vector<std::string>& own, const std::vector<std::string>& extra) {
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const auto& t : own) keyed.emplace_back(lower_form(t), t);
  for (const auto& t : extra) keyed.emplace_back(lower_form(t), t);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [key, tag] : keyed)
    if (out.empty() || !ascii_iequals(out.back(), tag)) out.push_back(std::move(tag));
  return out;
}

// Counts distinct lower-case forms across both lists. Nine own tags plus two extras, one of them
// already present, make 10 and pass; two new ones make 11 and block the profile.
bool add_overflows(const std::vector<std::string>& own, const std::vector<std::string>& extra) {
  std::unordered_set<std::string> forms;
  for (const auto& t : own) forms.insert(lower_form(t));
  for (const auto& t : extra) forms.insert(lower_form(t));
  return forms.size() > 10;
}

// Edits the profile in place and has no failure path, so limits must be checked before the call.
// Settings absent from the draft keep their value, while updatedAt moves even when the new values
// equal the old.
void apply_draft(BrowserProfile& p, const BulkEditDraft& d, const CheckedDraft& checked,
                 const proxies::ProxyRecord* proxy, const std::string& stamp) {
  if (d.group) {
    std::string group = trim_unicode_whitespace(*d.group);
    // A group that is blank after trimming puts the profile in the default group instead of
    // leaving it without one.
    p.group = group.empty() ? std::string(kDefaultGroup) : std::move(group);
  }
  if (d.tagsMode == "add") {
    p.tags = added_tags(p.tags, checked.tags);
  } else if (d.tagsMode == "remove") {
    // Tags the profile does not have are simply not found, which is no error; the list may end up
    // empty.
    std::erase_if(p.tags, [&](const std::string& t) {
      return std::any_of(checked.tags.begin(), checked.tags.end(), [&](const std::string& r) { return ascii_iequals(t, r); });
    });
  } else if (d.tagsMode == "replace") {
    p.tags = checked.tags;
  }
  // Copies the proxy's connection fields into the profile beside its id. The username is cleared
  // rather than copied, and the password flag follows whether the proxy record uses
  // authentication.
  if (d.proxyAction == "bind" && proxy) {
    p.proxyId = proxy->id;
    p.proxyMode = proxy->proxy_mode;
    p.proxyHost = proxy->host;
    p.proxyPort = proxy->port;
    p.proxyUsername.clear();
    p.hasProxyPassword = proxy->has_authentication;
  } else if (d.proxyAction == "unbind") {
    // Clears the id together with the copied connection fields, so no half-bound state remains.
    // requireProxy is not touched here; whether the profile may then connect directly is settled
    // by the separate setting below.
    p.proxyId.reset();
    p.proxyMode = "none";
    p.proxyHost.clear();
    p.proxyUsername.clear();
    p.proxyPort.reset();
    p.hasProxyPassword = false;
  }
  if (d.requireProxy) p.requireProxy = *d.requireProxy;
  if (d.launchPaused) p.launchPaused = *d.launchPaused;
  if (d.color) p.color = ascii_lower(*d.color);
  if (d.locale) {
    // A new language must not move the fingerprint's time zone: a profile that followed its old language's
    // zone keeps that zone explicitly.
    if (!p.fingerprintTimezone) p.fingerprintTimezone = std::string(default_time_zone_for_locale(p.locale));
    // Must come after the time zone step, which still reads the old language from this field.
    p.locale = *d.locale;
  }
  if (checked.startUrl) p.startUrl = *checked.startUrl;
  if (d.notes) p.notes = trim_unicode_whitespace(*d.notes);
  p.updatedAt = stamp;
}

Json row_json(const BulkEditRow& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["name"] = r.name;
  o["valid"] = r.valid;
  o["error"] = json_of(r.error);
  return o;
}

// The preview's members without its identity, in the preview's order; the token material exactly.
Json token_material(const BulkEditPlan& plan) {
  // Rows are part of the token, so a target that starts running, is renamed or becomes blocked
  // after the preview gives a different token.
  Json rows = Json::array();
  for (const auto& r : plan.rows) rows.push_back(row_json(r));
  Json o = Json::object();
  o["formatVersion"] = 2;
  // Ties the token to the application version: a preview made by one version cannot be committed
  // by another.
  o["appVersion"] = std::string(config::kAppVersion);
  o["requestedIds"] = plan.requestedIds;
  o["draftSha256"] = plan.draftSha256;
  o["profileStateSha256"] = plan.profileStateSha256;
  o["proxyStateSha256"] = plan.proxyStateSha256;
  o["total"] = plan.total;
  o["editable"] = plan.editable;
  o["blocked"] = plan.blocked;
  o["changes"] = plan.changes;
  o["rows"] = std::move(rows);
  o["profileStateVerified"] = true;
  o["proxyStateVerified"] = true;
  o["safetyImpact"] = to_json(plan.impact);
  return o;
}

// The workspace path is resolved once and kept, so the commit writes to and reads back from the
// directory it loaded. The profiles are moved into the planner, after which this list must not be
// used.
struct LoadedState {
  std::filesystem::path workspace;
  std::vector<BrowserProfile> profiles;
  BulkEditProxyIndex proxies;
  bool credential_ready = true;
};

// Profiles with fresh running flags, then (under the proxy metadata lock the caller holds) the proxies and the
// chosen proxy's credential readiness.
Result<LoadedState> load_state(command::AppContext& app) {
  LoadedState s;
  s.workspace = TRY(resolve_workspace_dir());
  s.profiles = TRY(load_workspace_profiles(app));
  // Must precede planning, since the running flag decides whether a target is blocked.
  TRY(reconcile_runtime_for_workspace(app, s.profiles));
  return s;
}

// Needs the workspace path from load_state. The index is filled first because the readiness lookup
// searches it.
Status load_proxies(LoadedState& s, const BulkEditDraft& draft) {
  s.proxies = index_bulk_edit_proxies(TRY(proxies::load_sorted_proxy_records(s.workspace)));
  s.credential_ready = TRY(resolve_bulk_edit_proxy(draft, s.proxies));
  return ok();
}

Result<std::vector<std::string>> read_ids(const command::Args& args) {
  return TRY(args.read("ids", *record::array_of(record::text()))).get<std::vector<std::string>>();
}

}  // namespace

// Built once on first use and then shared by reference. Each key has a default, so a draft holding
// just "notes" reads as "keep" for tags and proxy and null for the rest. The mode words are plain
// text at this stage; check_draft limits them.
const record::TypeRef& bulk_edit_draft_type() {
  static const record::TypeRef type = [] {
    auto spec = spec_named("BulkEditDraft");
    const Json none = nullptr;
    spec->fields = {record::with_default("group", record::optional(record::text()), none),
                    record::with_default("tagsMode", record::text(), "keep"),
                    record::with_default("tags", record::array_of(record::text()), Json::array()),
                    record::with_default("proxyAction", record::text(), "keep"),
                    record::with_default("proxyId", record::optional(record::text()), none),
                    record::with_default("requireProxy", record::optional(record::boolean()), none),
                    record::with_default("launchPaused", record::optional(record::boolean()), none),
                    record::with_default("color", record::optional(record::text()), none),
                    record::with_default("locale", record::optional(record::text()), none),
                    record::with_default("startUrl", record::optional(record::text()), none),
                    record::with_default("notes", record::optional(record::text()), none)};
    return record::record(spec);
  }();
  return type;
}

// The counts and the token have no defaults: the caller has to repeat what the preview reported,
// and the commit compares it with a newly built plan.
const record::TypeRef& bulk_edit_safety_confirmation_type() {
  static const record::TypeRef type = [] {
    auto spec = spec_named("BulkEditSafetyConfirmation");
    spec->fields = {record::required("formatVersion", record::u8()),
                    record::required("previewToken", record::text()),
                    record::required("affectedCount", record::usize()),
                    record::required("directGuardRemovedCount", record::usize()),
                    record::required("launchPauseLiftedCount", record::usize()),
                    record::required("unproxiedDirectAccessCount", record::usize()),
                    record::required("confirmation", record::text())};
    return record::record(spec);
  }();
  return type;
}

// safetyConfirmation may be null but, unlike the draft's keys, has no default, so the caller has
// to state that none is given.
const record::TypeRef& bulk_edit_authorization_type() {
  static const record::TypeRef type = [] {
    auto spec = spec_named("BulkEditCommitAuthorization");
    spec->fields = {record::required("formatVersion", record::u8()),
                    record::required("requestId", record::text()),
                    record::required("expectedTargetCount", record::usize()),
                    record::required("expectedPreviewToken", record::text()),
                    record::required("safetyConfirmation", record::optional(bulk_edit_safety_confirmation_type()))};
    return record::record(spec);
  }();
  return type;
}

// Expects a value already filled in by the draft type. Indexing a const JSON object with an absent
// key is undefined, so a new field must be added to that type as well as here.
BulkEditDraft bulk_edit_draft_from_normalized(const Json& v) {
  BulkEditDraft d;
  d.group = opt_text(v["group"]);
  d.tagsMode = v["tagsMode"].get<std::string>();
  d.tags = v["tags"].get<std::vector<std::string>>();
  d.proxyAction = v["proxyAction"].get<std::string>();
  d.proxyId = opt_text(v["proxyId"]);
  d.requireProxy = opt_bool(v["requireProxy"]);
  d.launchPaused = opt_bool(v["launchPaused"]);
  d.color = opt_text(v["color"]);
  d.locale = opt_text(v["locale"]);
  d.startUrl = opt_text(v["startUrl"]);
  d.notes = opt_text(v["notes"]);
  return d;
}

BulkEditCommitAuthorization bulk_edit_authorization_from_normalized(const Json& v) {
  BulkEditCommitAuthorization a;
  a.formatVersion = v["formatVersion"].get<std::uint8_t>();
  a.requestId = v["requestId"].get<std::string>();
  a.expectedTargetCount = v["expectedTargetCount"].get<std::uint64_t>();
  a.expectedPreviewToken = v["expectedPreviewToken"].get<std::string>();
  // Null leaves the confirmation unset, which the safety check distinguishes from one that is
  // present but wrong.
  if (const Json& c = v["safetyConfirmation"]; !c.is_null()) {
    BulkEditSafetyConfirmation s;
    s.formatVersion = c["formatVersion"].get<std::uint8_t>();
    s.previewToken = c["previewToken"].get<std::string>();
    s.affectedCount = c["affectedCount"].get<std::uint64_t>();
    s.directGuardRemovedCount = c["directGuardRemovedCount"].get<std::uint64_t>();
    s.launchPauseLiftedCount = c["launchPauseLiftedCount"].get<std::uint64_t>();
    s.unproxiedDirectAccessCount = c["unproxiedDirectAccessCount"].get<std::uint64_t>();
    s.confirmation = c["confirmation"].get<std::string>();
    a.safetyConfirmation = std::move(s);
  }
  return a;
}

// A new draft field has to be added here too; otherwise changing it would not alter draftSha256.
Json to_json(const BulkEditDraft& d) {
  Json o = Json::object();
  o["group"] = json_of(d.group);
  o["tagsMode"] = d.tagsMode;
  o["tags"] = d.tags;
  o["proxyAction"] = d.proxyAction;
  o["proxyId"] = json_of(d.proxyId);
  o["requireProxy"] = json_of(d.requireProxy);
  o["launchPaused"] = json_of(d.launchPaused);
  o["color"] = json_of(d.color);
  o["locale"] = json_of(d.locale);
  o["startUrl"] = json_of(d.startUrl);
  o["notes"] = json_of(d.notes);
  return o;
}

// confirmationRequired is derived from the affected count, so the page need not repeat that rule.
// The format version is the one the confirmation must carry back.
Json to_json(const BulkEditSafetyImpact& i) {
  Json o = Json::object();
  o["formatVersion"] = 1;
  o["affectedCount"] = i.affectedCount;
  o["directGuardRemovedCount"] = i.directGuardRemovedCount;
  o["launchPauseLiftedCount"] = i.launchPauseLiftedCount;
  o["unproxiedDirectAccessCount"] = i.unproxiedDirectAccessCount;
  o["confirmationRequired"] = i.confirmation_required();
  o["privateInputsOmitted"] = true;
  return o;
}

// Takes the shown members from the token material, so what the user sees is what was hashed. The
// request id and time stay outside the token, because the commit may run with other values for
// both.
Json bulk_edit_preview_json(const BulkEditPlan& plan, std::string_view request_id, std::string_view generated_at) {
  Json material = token_material(plan);
  Json o = Json::object();
  o["formatVersion"] = material["formatVersion"];
  o["appVersion"] = material["appVersion"];
  o["generatedAt"] = std::string(generated_at);
  o["requestId"] = std::string(request_id);
  o["requestedIds"] = material["requestedIds"];
  o["previewToken"] = plan.previewToken;
  // A member added to the token material must also be listed here to appear in the preview. Moving
  // is fine because the material is local and no key is read twice.
  for (std::string_view key : {"draftSha256", "profileStateSha256", "proxyStateSha256", "total", "editable", "blocked",
                               "changes", "rows", "profileStateVerified", "proxyStateVerified", "safetyImpact"})
    o[std::string(key)] = std::move(material[std::string(key)]);
  return o;
}

// Copies the records, so the index does not depend on the input vector. If an id occurs twice, the
// first record is kept.
BulkEditProxyIndex index_bulk_edit_proxies(const std::vector<proxies::ProxyRecord>& records) {
  BulkEditProxyIndex index;
  for (const auto& r : records) index.emplace(r.id, r);
  return index;
}

// The caller states how many targets it means, and that number must equal the ids that arrived: 12
// expected with 11 sent is refused, as is an empty request.
Status validate_bulk_edit_request(std::string_view request_id, std::size_t sent, std::uint64_t expected) {
  if (!is_canonical_v4(request_id)) return fail("批量修改请求身份无效");
  if (expected < 1 || expected > kMaxBulkTargets || expected != sent) return fail("批量修改目标数量无效");
  return ok();
}

// Separates three outcomes: an error when the proxy is unknown or its credential cannot be read,
// false when the read worked but nothing is stored, and true otherwise. False becomes a refusal in
// check_draft. A proxy without authentication needs no credential lookup.
Result<bool> resolve_bulk_edit_proxy(const BulkEditDraft& draft, const BulkEditProxyIndex& proxies) {
  if (draft.proxyAction != "bind") return true;
  const proxies::ProxyRecord* record = chosen_proxy(draft, proxies);
  if (!record) return fail(std::string(kProxyMissing));
  if (!record->has_authentication) return true;
  auto credential = proxies::load_proxy_credential_for_record(*record);
  if (!credential) return fail("无法权威读取所选代理的系统凭据，请在代理中心修复后重试");
  return credential->has_value();
}

// Covers the chosen proxy alone, so edits to other proxies do not invalidate a preview. For "keep"
// and "unbind" the proxy is null.
Result<std::string> bulk_edit_proxy_state_sha256(const BulkEditDraft& draft, const BulkEditProxyIndex& proxies,
                                                 bool credential_ready) {
  const proxies::ProxyRecord* record = chosen_proxy(draft, proxies);
  Json o = Json::object();
  o["proxy"] = record ? proxies::proxy_record_to_json(*record) : Json(nullptr);
  o["credentialReady"] = credential_ready;
  return digest_of(o, "批量修改代理状态摘要生成失败");
}

// Counts the targets that would newly use the proxy. Of five targets, with one running and another
// already bound to this proxy, three count; unknown ids are skipped.
std::uint64_t count_new_proxy_bindings(const std::vector<BrowserProfile>& profiles, const std::vector<std::string>& ids,
                                       std::string_view proxy_id) {
  std::uint64_t n = 0;
  for (const auto& id : ids) {
    const BrowserProfile* p = find_ignoring_case(profiles, id);
    if (p && !p->running && (!p->proxyId || *p->proxyId != proxy_id)) ++n;
  }
  return n;
}

// Takes the profile list by value and edits that copy, so a failed or merely previewed plan leaves
// the caller's data alone. The time is passed in, which keeps the result dependent on its
// arguments rather than on a clock read here.
Result<BulkEditPlan> plan_bulk_profile_edit(std::vector<BrowserProfile> profiles, const std::vector<std::string>& ids,
                                            const BulkEditDraft& draft, const BulkEditProxyIndex& proxies,
                                            std::string_view request_id, bool credential_ready, UtcTime now) {
  // The same size is passed twice, so this call tests the request id and the target limit; the
  // comparison with the caller's expected count is made before planning.
  TRY(validate_bulk_edit_request(request_id, ids.size(), ids.size()));
  auto unique = TRY(validate_bulk_profile_ids(ids));
  // Repeats are refused rather than merged: three ids with one repeated leave two unique ones and
  // fail.
  if (unique.size() != ids.size()) return fail("批量修改目标包含重复项");
  const CheckedDraft checked = TRY(check_draft(draft, proxies, credential_ready));

  BulkEditPlan plan;
  plan.requestedIds = unique;
  plan.changes = checked.changes;
  plan.draftSha256 = TRY(digest_of(to_json(draft), "批量修改草稿摘要生成失败"));
  {
    // This digest must be taken before the loop below edits the profiles. Otherwise the new
    // updatedAt would enter it, and preview and commit, run at different times, could not agree on
    // a token.
    Json targets = Json::array();
    for (const auto& id : unique) {
      const BrowserProfile* p = find_ignoring_case(profiles, id);
      // A missing target is recorded as null, so a profile that appears under that id later
      // changes the digest.
      targets.push_back(p ? to_json(*p) : Json(nullptr));
    }
    Json state = Json::object();
    state["requestedIds"] = unique;
    state["profiles"] = std::move(targets);
    plan.profileStateSha256 = TRY(digest_of(state, "批量修改环境状态摘要生成失败"));
  }
  plan.proxyStateSha256 = TRY(bulk_edit_proxy_state_sha256(draft, proxies, credential_ready));

  const proxies::ProxyRecord* proxy = nullptr;
  if (draft.proxyAction == "bind") {
    // The draft check passed on the trimmed id; the binding itself is to the record named exactly.
    proxy = chosen_proxy(draft, proxies);
    if (!proxy) return fail(std::string(kProxyMissing));
    // Must run before the loop: once the targets are bound, the count of new bindings would be
    // zero.
    TRY(proxies::check_proxy_launch_readiness(*proxy, count_new_proxy_bindings(profiles, unique, proxy->id)));
  }

  // One stamp for the whole run, so the edited profiles share the same updatedAt.
  const std::string stamp = format_rfc3339(now);
  for (const auto& id : unique) {
    auto it = std::find_if(profiles.begin(), profiles.end(), [&](const BrowserProfile& p) { return ascii_iequals(p.id, id); });
    BulkEditRow row;
    if (it == profiles.end()) {
      // An unknown target is reported under the id as requested; the other rows use the stored id,
      // whose letter case may differ.
      row = {id, std::string(kUnknownName), false, "环境不存在"};
    } else if (it->running) {
      // A running profile is refused before its tags are looked at, so a row carries one error
      // even if both apply. Blocked profiles stay unedited in the list.
      row = {it->id, it->name, false, "请先停止环境"};
    } else if (draft.tagsMode == "add" && add_overflows(it->tags, checked.tags)) {
      row = {it->id, it->name, false, "追加后标签将超过 10 个"};
    } else {
      // The copy is needed because the edit happens in place and the impact is the difference
      // between the two states.
      const BrowserProfile before = *it;
      apply_draft(*it, draft, checked, proxy, stamp);
      const bool guard = before.requireProxy && !it->requireProxy;
      const bool pause = before.launchPaused && !it->launchPaused;
      // Counts a profile that loses its proxy and may now connect directly. Unbinding while
      // requireProxy stays on is not counted, nor is a profile that had no proxy before.
      const bool direct = before.proxyMode != "none" && it->proxyMode == "none" && !it->requireProxy;
      plan.impact.directGuardRemovedCount += guard;
      plan.impact.launchPauseLiftedCount += pause;
      plan.impact.unproxiedDirectAccessCount += direct;
      // Counts profiles, not reasons: one that loses both its direct-connection guard and its
      // proxy adds 1 to each of those counters but 1 here.
      plan.impact.affectedCount += guard || pause || direct;
      plan.editedIds.push_back(it->id);
      row = {it->id, it->name, true, std::nullopt};
    }
    plan.rows.push_back(std::move(row));
  }
  // Totals come from the rows: four targets with one running give total 4, editable 3, blocked 1.
  plan.total = plan.rows.size();
  plan.editable = plan.editedIds.size();
  plan.blocked = plan.total - plan.editable;
  plan.profiles = std::move(profiles);
  // Comes last because the material reads the rows, totals and impact filled in above. The edited
  // profile list, with its time-dependent stamps, is not part of it.
  plan.previewToken = TRY(digest_of(token_material(plan), "批量修改预检令牌生成失败"));
  return plan;
}

// Keeps a malformed token apart from a stale one, since the second is cured by a new preview. A
// SHA-256 digest in hex has 64 digits.
Status check_bulk_edit_preview_token(std::string_view recomputed, std::string_view presented) {
  if (!is_upper_hex_text(presented, 64)) return fail("批量修改预检令牌无效");
  if (presented != recomputed) return fail("环境、代理或运行状态在确认前发生变化，请重新预览");
  return ok();
}

Status check_bulk_edit_safety_confirmation(const BulkEditPlan& plan,
                                           const std::optional<BulkEditSafetyConfirmation>& confirmation) {
  const BulkEditSafetyImpact& i = plan.impact;
  if (!i.confirmation_required()) {
    // A confirmation that is not needed is refused too: it shows the caller was looking at a
    // different impact from the one planned now.
    if (confirmation) return fail(std::string(kMismatch));
    return ok();
  }
  if (!confirmation) return fail("批量修改会解除启动或直连保护，请明确确认后重试");
  const BulkEditSafetyConfirmation& c = *confirmation;
  // The counts must match one by one, besides the token and the word, so the caller confirms the
  // actual extent of the relaxed protection.
  const bool accepted = c.formatVersion == 1 && c.confirmation == kBulkEditConfirmationWord &&
                        c.previewToken == plan.previewToken && c.affectedCount == i.affectedCount &&
                        c.directGuardRemovedCount == i.directGuardRemovedCount &&
                        c.launchPauseLiftedCount == i.launchPauseLiftedCount &&
                        c.unproxiedDirectAccessCount == i.unproxiedDirectAccessCount;
  if (!accepted) return fail(std::string(kMismatch));
  return ok();
}

// Compares the complete lists, so a change to a profile outside the targets or to the order also
// fails. The ids are returned for the password cleanup and the receipt.
Result<std::vector<std::string>> verify_bulk_edit_write(const std::vector<BrowserProfile>& reread,
                                                        const std::vector<BrowserProfile>& written,
                                                        const BulkEditPlan& plan) {
  if (reread != written) return fail("批量修改写入后的环境配置与预期不一致，请刷新并运行系统诊断");
  // A commit is all or nothing: the edited ids must account for the whole target count, with none
  // blocked.
  if (plan.editedIds.size() != plan.editable || plan.editedIds.size() != plan.total || plan.blocked != 0)
    return fail("批量修改写入后的回执分区无效，请刷新并运行系统诊断");
  for (const auto& id : plan.editedIds) {
    // An exact comparison is enough here, because editedIds holds stored ids rather than the
    // spelling in the request.
    auto it = std::find_if(reread.begin(), reread.end(), [&](const BrowserProfile& p) { return p.id == id; });
    if (it == reread.end()) return fail("批量修改写入后环境已不存在");
    // The commit clears the flag before writing, so a set flag in the read-back list is an error.
    if (it->running) return fail("批量修改写入后环境运行态字段无效，请刷新并运行系统诊断");
  }
  return plan.editedIds;
}

Result<Json> preview_bulk_profile_edit(command::AppContext& app, const std::vector<std::string>& ids,
                                       const BulkEditDraft& draft, std::string_view request_id,
                                       std::uint64_t expected_target_count) {
  TRY(validate_bulk_edit_request(request_id, ids.size(), expected_target_count));
  auto unique = TRY(validate_bulk_profile_ids(ids));
  if (unique.size() != expected_target_count) return fail("批量修改目标包含重复项");
  LoadedState s = TRY(load_state(app));
  // Held until the function returns, so the proxy records and the chosen proxy's credential are
  // read under one lock.
  auto proxy_lock = TRY(proxies::lock_proxy_metadata());
  TRY(load_proxies(s, draft));
  // One clock reading serves both the planned updatedAt and the preview's generatedAt.
  const UtcTime now = bulk_now();
  auto plan = TRY(plan_bulk_profile_edit(std::move(s.profiles), unique, draft, s.proxies, request_id,
                                         s.credential_ready, now));
  return bulk_edit_preview_json(plan, request_id, format_rfc3339(now));
}

Result<Json> commit_bulk_profile_edit(command::AppContext& app, const std::vector<std::string>& ids,
                                      const BulkEditDraft& draft, const BulkEditCommitAuthorization& a) {
  // Checks that need no state come first, so a malformed request is turned away before the
  // permission check and the locks.
  if (a.formatVersion != 2) return fail("批量修改提交授权格式无效，请重新预览");
  TRY(validate_bulk_edit_request(a.requestId, ids.size(), a.expectedTargetCount));
  if (!is_upper_hex_text(a.expectedPreviewToken, 64)) return fail("批量修改预检令牌无效");
  auto unique = TRY(validate_bulk_profile_ids(ids));
  if (unique.size() != a.expectedTargetCount) return fail("批量修改目标包含重复项");
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileManage));

  // Both locks are held until the function returns, through the write, the read-back and the
  // password cleanup. Keep this order of acquisition, the operation lock before the proxy lock,
  // where both are taken.
  auto operation = TRY(app.state<RuntimeState>().acquire_profile_operation_lock());
  auto proxy_lock = TRY(proxies::lock_proxy_metadata());
  // Loaded again under the locks instead of reusing preview data; the token comparison below is
  // meaningful because this is the state that gets edited and written.
  LoadedState s = TRY(load_state(app));
  TRY(load_proxies(s, draft));
  auto plan = TRY(plan_bulk_profile_edit(std::move(s.profiles), unique, draft, s.proxies, a.requestId,
                                         s.credential_ready, bulk_now()));
  TRY(check_bulk_edit_preview_token(plan.previewToken, a.expectedPreviewToken));
  // With a matching token, these blocked rows were already in the preview the user saw. One
  // blocked target stops the whole commit, not just its own row.
  if (plan.blocked > 0) return fail(format_message("有 {} 个环境无法修改，请重新预览并处理错误", plan.blocked));
  TRY(check_bulk_edit_safety_confirmation(plan, a.safetyConfirmation));

  // The flag only lives in memory; a stored record never says running.
  for (auto& p : plan.profiles) p.running = false;
  // profiles.json is written and proven before any old manual proxy password goes: a failed write loses
  // nothing, and a crash in between leaves an unused password rather than a profile flagging one that is gone.
  TRY(write_profile_store(s.workspace, plan.profiles));
  // Reads the store again so the comparison is made against what was persisted, not the list in
  // memory.
  auto reread = TRY(read_profile_store(s.workspace));
  auto verified = TRY(verify_bulk_edit_write(reread, plan.profiles, plan));
  // Binding and unbinding both replace a manually entered proxy, so its stored password is no
  // longer needed; "keep" must leave it in place.
  if (draft.proxyAction != "keep") {
    constexpr std::string_view kLeft = "批量修改写入后旧环境代理凭据仍然存在，请运行系统诊断";
    for (const auto& id : verified)
      if (!delete_profile_proxy_password(id)) return fail(std::string(kLeft));
    // A second pass reads the entries back instead of relying on the delete result. An error from
    // either pass comes after profiles.json was written, so the profile edit stands even though
    // the command reports failure.
    for (const auto& id : verified) {
      auto left = TRY(read_profile_proxy_password(id));
      if (left) return fail(std::string(kLeft));
    }
  }
  std::string labels;
  // Joins the labels with a separator between them, none before the first.
  for (const auto& c : plan.changes) labels += (labels.empty() ? "" : "、") + c;
  // A lost audit line does not undo a written edit.
  (void)audit::append_audit_event("desktop", "bulk-edit-profiles", std::nullopt, true,
                                  format_message("已修改 {} 个环境：{}", plan.editable, labels));

  Json o = Json::object();
  o["formatVersion"] = 2;
  o["appVersion"] = std::string(config::kAppVersion);
  o["generatedAt"] = format_rfc3339(bulk_now());
  o["requestId"] = a.requestId;
  o["requestedIds"] = plan.requestedIds;
  o["previewToken"] = a.expectedPreviewToken;
  // Equals the number of targets, because a plan with blocked rows does not get this far.
  o["updated"] = plan.editable;
  o["ids"] = verified;
  o["persistedStateVerified"] = true;
  o["proxyStateVerified"] = true;
  o["safetyImpact"] = to_json(plan.impact);
  // Also true when the plan needed no confirmation: the check then verified that none was sent.
  o["safetyConfirmationVerified"] = true;
  return o;
}

Result<Json> cmd_preview_bulk_profile_edit(const command::Args& args, command::AppContext& app) {
  auto ids = TRY(read_ids(args));
  // Both commands read the draft through the same type, so omitted keys get the same defaults and
  // an unchanged draft hashes alike in preview and commit.
  BulkEditDraft draft = bulk_edit_draft_from_normalized(TRY(args.read("draft", *bulk_edit_draft_type())));
  const std::string request_id = TRY(args.string("requestId"));
  const std::uint64_t expected = TRY(args.u64("expectedTargetCount"));
  return preview_bulk_profile_edit(app, ids, draft, request_id, expected);
}

Result<Json> cmd_commit_bulk_profile_edit(const command::Args& args, command::AppContext& app) {
  auto ids = TRY(read_ids(args));
  BulkEditDraft draft = bulk_edit_draft_from_normalized(TRY(args.read("draft", *bulk_edit_draft_type())));
  auto authorization =
      bulk_edit_authorization_from_normalized(TRY(args.read("authorization", *bulk_edit_authorization_type())));
  return commit_bulk_profile_edit(app, ids, draft, authorization);
}

}  // namespace dovevid::profiles
