/*
 * Turns caller-supplied text into a canonical form: trimmed labels, and sorted scope and group
 * lists without repeats, where one bad entry refuses the whole list. The sorted order matters
 * beyond tidiness, because membership of a principal's groups is decided by bisection; the builder
 * therefore sorts again instead of relying on its caller. Fresh bearer secrets are made here too.
 * No state is kept between calls.
 */
#include "api_access/principal.hpp"

#include <sodium.h>

#include <algorithm>
#include <unordered_set>

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace dovevid::api_access {

bool is_api_scope(std::string_view text) {
  return std::find(kSupportedScopes.begin(), kSupportedScopes.end(), text) != kSupportedScopes.end();
}

namespace {

// 1 to `max` code points after trimming, none of them a control character.
std::optional<std::string> trimmed_within(std::string_view text, std::size_t max) {
  std::string trimmed = trim_unicode_whitespace(text);
  auto length = code_point_count(trimmed);
  // An absent count is tested first, so the length is read only when there is one; whitespace
  // alone trims to length 0 and is refused.
  if (!length || *length < 1 || *length > max || has_control_characters(trimmed)) return std::nullopt;
  return trimmed;
}

}  // namespace

Result<std::string> validate_api_label(std::string_view label) {
  auto trimmed = trimmed_within(label, 64);
  if (!trimmed) return fail("API 会话名称必须为 1—64 个非控制字符");
  return std::move(*trimmed);
}

Result<std::vector<std::string>> validate_api_scopes(const std::vector<std::string>& scopes) {
  if (scopes.empty() || scopes.size() > 3) return fail("API 会话必须选择 1—3 个权限范围");
  std::vector<std::string> out;
  for (const std::string& scope : scopes) {
    // Scopes are matched exactly and, unlike labels, not trimmed: " read" is unknown.
    if (!is_api_scope(scope) || std::find(out.begin(), out.end(), scope) != out.end())
      return fail("API 会话包含未知或重复权限范围");
    out.push_back(scope);
  }
  // Alphabetical, so not the order of kSupportedScopes: "read" comes last here and first there.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> validate_api_profile_groups(bool all_profile_groups,
                                                             const std::vector<std::string>& groups) {
  if (all_profile_groups) {
    // Contradictory input is refused, so a caller's restriction is not silently dropped.
    if (!groups.empty()) return fail("选择全部环境组时不能同时提交指定环境组");
    return std::vector<std::string>{};
  }
  if (groups.empty() || groups.size() > 50) return fail("受限 API 会话必须选择 1—50 个环境组");
  std::vector<std::string> out;
  for (const std::string& group : groups) {
    auto trimmed = trimmed_within(group, 60);
    // Compared after trimming: "a" and " a " count as a repeat.
    if (!trimmed || std::find(out.begin(), out.end(), *trimmed) != out.end())
      return fail("API 会话环境组包含空值、重复、控制字符或超长字段");
    out.push_back(std::move(*trimmed));
  }
  std::sort(out.begin(), out.end());
  return out;
}

ApiPrincipal build_client_principal(std::string_view client_id, bool all_profile_groups,
                                    const std::vector<std::string>& profile_groups, std::uint16_t requests_per_minute,
                                    std::uint8_t max_concurrent_requests) {
  ApiPrincipal principal;
  // The first 8 bytes of the id, unless they stop inside a character.
  std::string_view head = client_id.substr(0, 8);
  // "11111111-aaaa" gives "api-client:11111111". An id under 8 bytes, or one cut inside a
  // character, gets the fixed name.
  principal.name = client_id.size() >= 8 && is_valid_utf8(head) ? "api-client:" + std::string(head)
                                                                 : std::string("api-client:invalid");
  principal.client_id = std::string(client_id);
  principal.requests_per_minute = requests_per_minute;
  principal.max_concurrent_requests = max_concurrent_requests;
  // With all groups the passed list is ignored and the field stays absent; an empty list that is
  // present would admit no group.
  if (!all_profile_groups) {
    std::vector<std::string> groups = profile_groups;
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    principal.profile_groups = std::move(groups);
  }
  // Taken over the whole id, so two ids that share their first 8 bytes share a name but not a
  // digest.
  principal.subject_digest = sha256(client_id);
  return principal;
}

bool principal_allows_profile_group(const ApiPrincipal& principal, std::string_view group) {
  if (!principal.profile_groups) return true;
  // Needs the sorted list; an unsorted one could miss a group that is in it.
  return std::binary_search(principal.profile_groups->begin(), principal.profile_groups->end(), group);
}

Result<std::string> new_bearer_secret(std::string_view prefix) {
  unsigned char bytes[32];
  // libsodium draws on the kernel's source; sodium_init is idempotent and safe to call from any thread.
  if (sodium_init() < 0) return fail("系统安全随机源不可用，未生成密钥");
  randombytes_buf(bytes, sizeof bytes);
  // Written into a buffer of its final size: no temporary and no reallocation leaves a copy behind.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string secret;
  secret.reserve(prefix.size() + 2 * sizeof bytes);
  secret.append(prefix);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa3 becomes "a3".
    secret.push_back(kDigits[b >> 4]);
    secret.push_back(kDigits[b & 15]);
  }
  sodium_memzero(bytes, sizeof bytes);
  return secret;
}

}  // namespace dovevid::api_access
