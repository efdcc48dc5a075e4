#pragma once
// The extension policy's records: which browser extensions the environments of a workspace may carry, how
// strictly, and the pins that tie allowed extensions to exact manifests, whole file trees or per-environment
// sets. This file holds no state: the readers, the normalisation, the check every stored policy passes, the
// JSON forms and the rule digest that identifies a policy's rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace dovevid::extension_policy {

inline constexpr std::size_t kMaxAllowedExtensions = 200;
inline constexpr std::size_t kMaxPins = 200;
inline constexpr std::size_t kMaxProfileSetPins = 200;
inline constexpr std::size_t kMaxExtensionsPerProfileSet = 200;
inline constexpr std::size_t kMaxProfileSetMembers = 2000;
inline constexpr std::uint8_t kCurrentFormatVersion = 4;

struct ExtensionManifestPin {
  std::string extension_id;
  std::string manifest_sha256;
  bool operator==(const ExtensionManifestPin&) const = default;
};
struct ExtensionContentPin {
  std::string extension_id;
  std::string content_sha256;
  bool operator==(const ExtensionContentPin&) const = default;
};
struct ExtensionProfileSetPin {
  std::string profile_id;
  std::vector<std::string> extension_ids;
  bool operator==(const ExtensionProfileSetPin&) const = default;
};

// The rules of a policy without its envelope; also the shape of a page's submitted input.
struct ExtensionPolicySnapshot {
  std::string mode = "monitor";
  std::vector<std::string> allowed_extension_ids;
  bool require_trusted_source = false;
  bool require_manifest_pin = false;
  std::vector<ExtensionManifestPin> manifest_pins;
  bool require_content_pin = false;
  std::vector<ExtensionContentPin> content_pins;
  bool require_profile_set_pin = false;
  std::vector<ExtensionProfileSetPin> profile_set_pins;
  bool operator==(const ExtensionPolicySnapshot&) const = default;
};
using ExtensionPolicyInput = ExtensionPolicySnapshot;

// The stored policy.
struct ExtensionPolicy {
  std::uint8_t format_version = kCurrentFormatVersion;
  ExtensionPolicySnapshot rules;
  std::optional<std::string> updated_at;
  bool operator==(const ExtensionPolicy&) const = default;
};

// The policy a workspace without a policy file has.
ExtensionPolicy default_extension_policy();

bool is_extension_id(std::string_view text);

// ----- readers (strict: unknown, repeated, missing and mistyped members refused) -----
const record::TypeRef& extension_policy_type();
const record::TypeRef& extension_policy_snapshot_type();  // also the input's type
Result<ExtensionPolicy> extension_policy_from_record(const Json& normalised);
ExtensionPolicySnapshot extension_policy_snapshot_from_record(const Json& normalised);
// The stored policy's text: the reader's message on failure (callers report their own label instead).
Result<ExtensionPolicy> parse_extension_policy(std::string_view bytes);

// ----- writers, keys in the records' order -----
Json extension_policy_snapshot_to_json(const ExtensionPolicySnapshot& snapshot);
Json extension_policy_to_json(const ExtensionPolicy& policy);
Result<std::string> extension_policy_compact(const ExtensionPolicy& policy);
Result<std::string> extension_policy_pretty(const ExtensionPolicy& policy);
// The JSON value form for the local API (the eleven fields).
Json serialize_extension_policy_view(const ExtensionPolicy& policy);

// ----- rules -----
// The normalised rules, or the message of the first rule broken.
Result<ExtensionPolicySnapshot> normalize_extension_policy_rules(const ExtensionPolicySnapshot& rules);
// The check of every policy read from or written to a file; `now` decides a time too far ahead.
Status check_stored_extension_policy(const ExtensionPolicy& policy, UtcTime now);
// The same without the clock: a time ahead of the clock is not a fault of the bytes themselves (start-up
// keeps such a file; run-time readers apply the clock afterwards).
Status check_stored_extension_policy_bytes_rules(const ExtensionPolicy& policy);
Status check_extension_policy_clock(const ExtensionPolicy& policy, UtcTime now);
inline ExtensionPolicySnapshot extension_policy_snapshot(const ExtensionPolicy& policy) { return policy.rules; }
// SHA-256 of the snapshot's compact JSON, 64 upper-case hex digits.
Result<std::string> extension_policy_rules_digest(const ExtensionPolicySnapshot& snapshot);
Result<std::string> digest_extension_policy(const ExtensionPolicy& policy);

}  // namespace dovevid::extension_policy
