/*
 * Turns the extension policy between JSON text, checked records and structs, and defines the one
 * normal form its rules may be stored in. Reading checks the shape against a record type and then
 * fills the structs; the stored-policy checks add the version's limits, the normal form and the
 * clock. Normalising trims, folds case, refuses duplicates and sorts, so equal rules give equal
 * JSON and therefore equal digests. The allow list is the base: pins and profile sets may name
 * only extensions on it.
 */
#include "extension_policy/policy_record.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"

namespace dovevid::extension_policy {
namespace r = dovevid::record;

namespace {

// Both pin records are an extension ID with one digest and differ only in the digest's key, so
// they share this builder.
r::TypeRef pin_type(const char* name, const char* digest_key) {
  auto spec = std::make_shared<r::RecordSpec>();
  spec->name = name;
  spec->fields = {r::required("extensionId", r::text()), r::required(digest_key, r::text())};
  return r::record(spec);
}

// Built on first use and then shared, so the record types that refer to it do not depend on the
// order in which static objects are initialised.
const r::TypeRef& manifest_pin_type() {
  static const r::TypeRef t = pin_type("ExtensionManifestPin", "manifestSha256");
  return t;
}
const r::TypeRef& content_pin_type() {
  static const r::TypeRef t = pin_type("ExtensionContentPin", "contentSha256");
  return t;
}
const r::TypeRef& profile_set_pin_type() {
  static const r::TypeRef t = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "ExtensionProfileSetPin";
    spec->fields = {r::required("profileId", r::text()), r::required("extensionIds", r::array_of(r::text()))};
    return r::record(spec);
  }();
  return t;
}

// Expects an array that its record type has already checked; a member that is not text would make
// get throw.
std::vector<std::string> texts_of(const Json& array) {
  std::vector<std::string> out;
  out.reserve(array.size());
  for (const auto& v : array) out.push_back(v.get<std::string>());
  return out;
}

// Puts the limit in place of the {} in the message.
std::string say(std::string_view text, std::size_t limit) { return format_message(text, std::to_string(limit)); }

// White space is trimmed by Unicode's rules, but only ASCII letters are folded. That is enough for
// extension IDs and hex digests; anything else fails the checks that follow.
std::string trimmed_lower(std::string_view text) { return ascii_lower(trim_unicode_whitespace(text)); }
std::string trimmed_upper(std::string_view text) { return ascii_upper(trim_unicode_whitespace(text)); }

// A SHA-256 is 32 bytes, hence 64 digits. Lower-case digits are refused, so typed digests have to
// be upper-cased first.
bool is_upper_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The words of one pin list's rules.
struct PinTexts {
  // Filled by position where the two pin lists are normalised, so the order of these members must
  // match the order of the texts there. They are views and rely on the literals living on.
  std::string_view too_many, bad_id, bad_digest, not_allowed, duplicate;
};

// One body serves both kinds of pin: digest_of returns a reference to the pin's digest field,
// through which the digest is rewritten in place. The first fault ends the work with its message,
// and the input list stays as it was.
template <class Pin, class Digest>
Result<std::vector<Pin>> normalize_pins(const std::vector<Pin>& pins, Digest digest_of,
                                        const std::set<std::string, std::less<>>& allowed, const PinTexts& t) {
  // Checked before the loop, so an oversized list costs no further work.
  if (pins.size() > kMaxPins) return fail(say(t.too_many, kMaxPins));
  std::vector<Pin> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& pin : pins) {
    // The copy is what gets cleaned; the caller's pin is const.
    Pin next = pin;
    next.extension_id = trimmed_lower(pin.extension_id);
    std::string& digest = digest_of(next);
    digest = trimmed_upper(digest);
    if (!is_extension_id(next.extension_id)) return fail(std::string(t.bad_id));
    if (!is_upper_sha256(digest)) return fail(std::string(t.bad_digest));
    // The allowed set holds normalised IDs, so this comparison is right only after the pin's own
    // ID has been trimmed and lower-cased.
    if (!allowed.contains(next.extension_id)) return fail(std::string(t.not_allowed));
    // Compared in normal form, so two spellings of one ID that differ only in case or outer white
    // space count as a duplicate.
    if (!seen.insert(next.extension_id).second) return fail(std::string(t.duplicate));
    out.push_back(std::move(next));
  }
  // IDs are unique by now, so sorting by ID alone gives exactly one order, whatever order the pins
  // came in.
  std::sort(out.begin(), out.end(), [](const Pin& a, const Pin& b) { return a.extension_id < b.extension_id; });
  return out;
}

// Cuts the 32 hex digits into groups of 8, 4, 4, 4 and 12; the last call takes what is left from
// position 20.
std::string canonical_uuid(const std::array<std::uint8_t, 16>& bytes) {
  std::string hex = hex_lower(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace

ExtensionPolicy default_extension_policy() { return ExtensionPolicy{}; }

// Chromium writes an extension ID as 32 letters from a to p, one for each of the sixteen hex digit
// values. Capitals are refused here, so input has to be lower-cased before the call.
bool is_extension_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

// Holds the rules alone, without version or time, and requires each field; the whole policy's type
// below has defaults for the later ones.
const r::TypeRef& extension_policy_snapshot_type() {
  static const r::TypeRef t = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "ExtensionPolicySnapshot";
    spec->fields = {r::required("mode", r::text()),
                    r::required("allowedExtensionIds", r::array_of(r::text())),
                    r::required("requireTrustedSource", r::boolean()),
                    r::required("requireManifestPin", r::boolean()),
                    r::required("manifestPins", r::array_of(manifest_pin_type())),
                    r::required("requireContentPin", r::boolean()),
                    r::required("contentPins", r::array_of(content_pin_type())),
                    r::required("requireProfileSetPin", r::boolean()),
                    r::required("profileSetPins", r::array_of(profile_set_pin_type()))};
    return r::record(spec);
  }();
  return t;
}

// The fields brought in by later format versions default to false or an empty list, so a version 1
// policy that has only the mode and the allow list still reads. The check on stored policies
// relies on the same defaults to tell which version's rules are in use.
const r::TypeRef& extension_policy_type() {
  static const r::TypeRef t = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "ExtensionPolicy";
    spec->fields = {r::required("formatVersion", r::u8()),
                    r::required("mode", r::text()),
                    r::required("allowedExtensionIds", r::array_of(r::text())),
                    r::with_default("requireTrustedSource", r::boolean(), false),
                    r::with_default("requireManifestPin", r::boolean(), false),
                    r::with_default("manifestPins", r::array_of(manifest_pin_type()), Json::array()),
                    r::with_default("requireContentPin", r::boolean(), false),
                    r::with_default("contentPins", r::array_of(content_pin_type()), Json::array()),
                    r::with_default("requireProfileSetPin", r::boolean(), false),
                    r::with_default("profileSetPins", r::array_of(profile_set_pin_type()), Json::array()),
                    r::required("updatedAt", r::optional(r::text()))};
    return r::record(spec);
  }();
  return t;
}

// Takes a record of either type, since both use the same keys for the rules. It looks keys up
// without testing for them, so the value must have passed its type first.
ExtensionPolicySnapshot extension_policy_snapshot_from_record(const Json& v) {
  ExtensionPolicySnapshot s;
  s.mode = v["mode"].get<std::string>();
  s.allowed_extension_ids = texts_of(v["allowedExtensionIds"]);
  s.require_trusted_source = v["requireTrustedSource"].get<bool>();
  s.require_manifest_pin = v["requireManifestPin"].get<bool>();
  for (const auto& p : v["manifestPins"])
    s.manifest_pins.push_back({p["extensionId"].get<std::string>(), p["manifestSha256"].get<std::string>()});
  s.require_content_pin = v["requireContentPin"].get<bool>();
  for (const auto& p : v["contentPins"])
    s.content_pins.push_back({p["extensionId"].get<std::string>(), p["contentSha256"].get<std::string>()});
  s.require_profile_set_pin = v["requireProfileSetPin"].get<bool>();
  for (const auto& p : v["profileSetPins"])
    s.profile_set_pins.push_back({p["profileId"].get<std::string>(), texts_of(p["extensionIds"])});
  return s;
}

Result<ExtensionPolicy> extension_policy_from_record(const Json& v) {
  ExtensionPolicy p;
  // The record type already holds formatVersion to eight bits, so the narrowing loses nothing.
  p.format_version = static_cast<std::uint8_t>(v["formatVersion"].get<unsigned>());
  p.rules = extension_policy_snapshot_from_record(v);
  // A null time leaves updated_at empty, which the later checks accept as a policy without a time.
  if (v["updatedAt"].is_string()) p.updated_at = v["updatedAt"].get<std::string>();
  return p;
}

// Checks the shape only. Version limits, normal form and time are left to
// check_stored_extension_policy, so a policy parsed here may still be refused there.
Result<ExtensionPolicy> parse_extension_policy(std::string_view bytes) {
  Json v = TRY(r::read_record_from_text(extension_policy_type(), bytes));
  return extension_policy_from_record(v);
}

// The rules digest is taken over this output, so changing a key or the way a value is written
// changes the digest of rules that did not change.
Json extension_policy_snapshot_to_json(const ExtensionPolicySnapshot& s) {
  Json j = Json::object();
  j["mode"] = s.mode;
  j["allowedExtensionIds"] = s.allowed_extension_ids;
  j["requireTrustedSource"] = s.require_trusted_source;
  j["requireManifestPin"] = s.require_manifest_pin;
  j["manifestPins"] = Json::array();
  for (const auto& p : s.manifest_pins)
    j["manifestPins"].push_back(Json{{"extensionId", p.extension_id}, {"manifestSha256", p.manifest_sha256}});
  j["requireContentPin"] = s.require_content_pin;
  j["contentPins"] = Json::array();
  for (const auto& p : s.content_pins)
    j["contentPins"].push_back(Json{{"extensionId", p.extension_id}, {"contentSha256", p.content_sha256}});
  j["requireProfileSetPin"] = s.require_profile_set_pin;
  j["profileSetPins"] = Json::array();
  for (const auto& p : s.profile_set_pins)
    j["profileSetPins"].push_back(Json{{"profileId", p.profile_id}, {"extensionIds", p.extension_ids}});
  return j;
}

Json extension_policy_to_json(const ExtensionPolicy& policy) {
  Json j = Json::object();
  j["formatVersion"] = policy.format_version;
  // Kept in a named value because items() refers to the object it is called on; a temporary would
  // be gone while the loop still ran.
  const Json rules = extension_policy_snapshot_to_json(policy.rules);
  for (auto& [k, v] : rules.items()) j[k] = v;
  // Written as null, not left out, when there is no time.
  j["updatedAt"] = policy.updated_at ? Json(*policy.updated_at) : Json(nullptr);
  return j;
}

Result<std::string> extension_policy_compact(const ExtensionPolicy& policy) {
  return dump_json_compact(extension_policy_to_json(policy));
}
Result<std::string> extension_policy_pretty(const ExtensionPolicy& policy) {
  return dump_json_pretty(extension_policy_to_json(policy));
}
Json serialize_extension_policy_view(const ExtensionPolicy& policy) { return extension_policy_to_json(policy); }

// Returns a cleaned copy or the message of the first fault. Running it on its own output changes
// nothing, which is what lets the check on stored policies use it as a test for the normal form.
Result<ExtensionPolicySnapshot> normalize_extension_policy_rules(const ExtensionPolicySnapshot& rules) {
  if (rules.mode != "monitor" && rules.mode != "enforce") return fail("扩展策略模式必须是 monitor 或 enforce");
  // The copy carries the mode and the require flags over as they are; the lists are rebuilt below.
  ExtensionPolicySnapshot out = rules;

  if (rules.allowed_extension_ids.size() > kMaxAllowedExtensions)
    return fail(say("扩展白名单最多包含 {} 个 ID", kMaxAllowedExtensions));
  // Must be complete before the pins and profile sets are looked at, because each of them is
  // checked against it.
  std::set<std::string, std::less<>> allowed;
  out.allowed_extension_ids.clear();
  for (const auto& raw : rules.allowed_extension_ids) {
    std::string id = trimmed_lower(raw);
    if (!is_extension_id(id)) return fail("扩展白名单包含无效 Chromium 扩展 ID");
    // The set keeps its own copy of the ID, so moving the string into the list on the next line
    // leaves the set intact.
    if (!allowed.insert(id).second) return fail("扩展白名单包含重复 ID");
    out.allowed_extension_ids.push_back(std::move(id));
  }
  std::sort(out.allowed_extension_ids.begin(), out.allowed_extension_ids.end());

  // The lambda's return type is spelled out as a reference, because normalize_pins writes the
  // upper-cased digest back through it.
  out.manifest_pins = TRY(normalize_pins(
      rules.manifest_pins, [](ExtensionManifestPin& p) -> std::string& { return p.manifest_sha256; }, allowed,
      PinTexts{"扩展清单钉住最多包含 {} 项", "扩展清单钉住包含无效 Chromium 扩展 ID", "扩展清单钉住包含无效 SHA-256",
               "扩展清单钉住只能引用白名单中的扩展 ID", "扩展清单钉住包含重复 ID"}));
  out.content_pins = TRY(normalize_pins(
      rules.content_pins, [](ExtensionContentPin& p) -> std::string& { return p.content_sha256; }, allowed,
      PinTexts{"扩展全树钉住最多包含 {} 项", "扩展全树钉住包含无效 Chromium 扩展 ID", "扩展全树钉住包含无效 SHA-256",
               "扩展全树钉住只能引用白名单中的扩展 ID", "扩展全树钉住包含重复 ID"}));

  if (rules.profile_set_pins.size() > kMaxProfileSetPins)
    return fail(say("环境扩展集合钉住最多包含 {} 个环境", kMaxProfileSetPins));
  out.profile_set_pins.clear();
  std::set<std::string, std::less<>> profiles;
  // Counts members over all profiles, a limit besides the one on each profile's own set.
  std::size_t members = 0;
  for (const auto& pin : rules.profile_set_pins) {
    // The ID is parsed to bytes and written out again in one form, so different spellings of the
    // same UUID meet in the duplicate check below.
    auto uuid = parse_uuid_text(trim_unicode_whitespace(pin.profile_id));
    if (!uuid) return fail("环境扩展集合钉住包含无效环境 ID");
    ExtensionProfileSetPin next;
    next.profile_id = canonical_uuid(*uuid);
    if (!profiles.insert(next.profile_id).second) return fail("环境扩展集合钉住包含重复环境 ID");
    if (pin.extension_ids.size() > kMaxExtensionsPerProfileSet)
      return fail(say("单个环境扩展集合最多包含 {} 个扩展", kMaxExtensionsPerProfileSet));
    // Made anew for each profile: an extension may appear in several profiles' sets but only once
    // in each. A set with no members is accepted.
    std::set<std::string, std::less<>> seen;
    for (const auto& raw : pin.extension_ids) {
      std::string id = trimmed_lower(raw);
      if (!is_extension_id(id)) return fail("环境扩展集合钉住包含无效 Chromium 扩展 ID");
      if (!allowed.contains(id)) return fail("环境扩展集合只能引用全局白名单中的扩展 ID");
      if (!seen.insert(id).second) return fail("环境扩展集合钉住包含重复扩展 ID");
      next.extension_ids.push_back(std::move(id));
    }
    members += next.extension_ids.size();
    // Reaching the limit exactly is allowed; the first profile that takes the total beyond it ends
    // the work.
    if (members > kMaxProfileSetMembers) return fail(say("环境扩展集合成员总数最多为 {}", kMaxProfileSetMembers));
    std::sort(next.extension_ids.begin(), next.extension_ids.end());
    out.profile_set_pins.push_back(std::move(next));
  }
  std::sort(out.profile_set_pins.begin(), out.profile_set_pins.end(),
            [](const ExtensionProfileSetPin& a, const ExtensionProfileSetPin& b) { return a.profile_id < b.profile_id; });
  return out;
}

// Checks what can be told from the policy itself, without the present time: that it uses only what
// its format version knows, that it is already in normal form, and that its time can be read.
Status check_stored_extension_policy_bytes_rules(const ExtensionPolicy& policy) {
  const auto& s = policy.rules;
  // A feature counts as used when its flag is on or its list has entries, so pins stored with the
  // flag off still need the version that brought them in.
  const bool v2 = s.require_trusted_source || s.require_manifest_pin || !s.manifest_pins.empty();
  const bool v3 = s.require_content_pin || !s.content_pins.empty();
  const bool v4 = s.require_profile_set_pin || !s.profile_set_pins.empty();
  // A version 2 policy with one content pin makes v3 true and is refused, while a version 4 policy
  // without pins passes: a higher version may leave its features unused.
  switch (policy.format_version) {
    case 1:
      if (v2 || v3 || v4) return fail("旧版扩展策略不能包含 v2 来源与完整性规则");
      break;
    case 2:
      if (v3 || v4) return fail("v2 扩展策略不能包含 v3 全树完整性规则");
      break;
    case 3:
      if (v4) return fail("v3 扩展策略不能包含 v4 环境集合规则");
      break;
    case 4:
      break;
    default:
      return fail("扩展策略版本不受支持");
  }
  // Stored lists must equal their normalised selves, so an unsorted allow list or a lower-case
  // digest is refused and not quietly corrected. The mode and flags need no comparison, because
  // normalising copies them unchanged.
  auto normalised = TRY(normalize_extension_policy_rules(s));
  if (normalised.allowed_extension_ids != s.allowed_extension_ids || normalised.manifest_pins != s.manifest_pins ||
      normalised.content_pins != s.content_pins || normalised.profile_set_pins != s.profile_set_pins)
    return fail("扩展策略白名单、清单钉住、全树钉住或环境集合钉住未规范化");
  if (policy.updated_at && !parse_rfc3339(*policy.updated_at)) return fail("扩展策略更新时间无效");
  return ok();
}

Status check_extension_policy_clock(const ExtensionPolicy& policy, UtcTime now) {
  if (!policy.updated_at) return ok();
  auto at = parse_rfc3339(*policy.updated_at);
  // Tested again here because this function can be called without the check above.
  if (!at) return fail("扩展策略更新时间无效");
  // Allows for clocks that differ a little: a time exactly five minutes ahead passes, anything
  // later is refused. How far back the time lies does not matter.
  if (*at > now + std::chrono::minutes(5)) return fail("扩展策略更新时间异常");
  return ok();
}

Status check_stored_extension_policy(const ExtensionPolicy& policy, UtcTime now) {
  // Comes first, so a policy with both faults reports the one in its content and not the one in
  // its time.
  TRY(check_stored_extension_policy_bytes_rules(policy));
  return check_extension_policy_clock(policy, now);
}

// Hashes the snapshot as it is given. The caller has to normalise it first, since the same rules
// in another order would give another digest.
Result<std::string> extension_policy_rules_digest(const ExtensionPolicySnapshot& snapshot) {
  auto compact = dump_json_compact(extension_policy_snapshot_to_json(snapshot));
  if (!compact) return fail(format_message("无法计算扩展策略规则摘要：{}", compact.error()));
  return sha256_upper_hex(*compact);
}

// Covers the rules only: two policies that differ just in format version or update time, or in the
// order of their lists, have the same digest. Rules that cannot be normalised give an error and no
// digest.
Result<std::string> digest_extension_policy(const ExtensionPolicy& policy) {
  auto normalised = TRY(normalize_extension_policy_rules(extension_policy_snapshot(policy)));
  return extension_policy_rules_digest(normalised);
}

}  // namespace dovevid::extension_policy
