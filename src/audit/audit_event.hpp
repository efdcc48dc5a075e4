#pragma once
// Building audit events from what callers pass, and cleaning their messages so that secrets, addresses,
// links and identities never reach the log.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audit/audit_format.hpp"

namespace dovevid::audit {

inline constexpr std::string_view kSensitiveMessageText = "操作消息包含敏感字段，正文已脱敏";
inline constexpr std::string_view kRedactedLinkText = "[已脱敏网址]";
inline constexpr std::string_view kRedactedIdentityText = "[已脱敏身份]";
inline constexpr std::string_view kRedactedIpText = "[已脱敏IP]";

// A new event: random id, the current time, the texts cut to their limits and the message cleaned. It never
// fails; fields that break a rule (an empty actor, a message empty after cleaning) fail later, at the write.
AuditEvent build_audit_event(std::string_view actor, std::string_view action,
                             std::optional<std::string_view> target_id, bool success, std::string_view message);

// The message as it is stored: line breaks and control characters gone, the whole text replaced when it
// carries a secret marker, otherwise every word redacted and the result cut to 300 characters.
std::string clean_audit_message(std::string_view message);

// One word of a message: links, identities and IP addresses are replaced.
std::string redact_audit_word(std::string_view word);
bool looks_like_ipv6_address(std::string_view word);
std::string redact_ip_addresses_in_word(std::string_view word);

// True only for a text that parsed as a UUID and is written in the lower-case hyphenated form.
bool parsed_uuid_matches_text(const std::optional<std::array<std::uint8_t, 16>>& parsed, std::string_view text);

// The first `limit` characters of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit);

}  // namespace dovevid::audit
