#include "audit/audit_event.hpp"

#include <vector>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace dovevid::audit {

namespace {

constexpr std::size_t kCleaningWindow = 600;

// Searched for in the ASCII-lower-cased message; any one of them replaces the whole message. Besides the
// usual credential spellings this covers the program's own bearer tokens, which begin "qvs_" or "qvc_".
constexpr std::string_view kSensitiveMarkers[] = {
    "bearer ",  "password=", "passwd=", "token=",   "secret=", "authorization:", "密码=",  "密码:",  "令牌=",
    "令牌:",    "password:", "token:",  "secret:",  "api_key=", "apikey=",       "qvs_",   "qvc_",
};

// Pairing secrets, tokens and keys are long runs of hex digits; 32 is the shortest of them (a bare UUID).
constexpr std::size_t kSecretHexRun = 32;

bool is_ascii_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool only_address_characters(std::string_view text) {
  for (char c : text)
    if (!is_ascii_hex(c) && c != ':' && c != '.') return false;
  return true;
}

bool has_secret_hex_run(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    run = is_ascii_hex(c) ? run + 1 : 0;
    if (run >= kSecretHexRun) return true;
  }
  return false;
}

bool carries_secret(std::string_view text) {
  std::string lower = ascii_lower(text);
  for (auto marker : kSensitiveMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return has_secret_hex_run(text);
}

// Four dot-separated decimal parts of 0 to 255 each (leading zeros allowed).
bool is_ipv4_run(std::string_view run) {
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = run.find('.', start);
    std::string_view part = run.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    unsigned value = 0;
    for (char c : part) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_trimmed_punctuation(char32_t c) {
  switch (c) {
    case U'(': case U')': case U',': case U';': case U'{': case U'}': case U'\uFF0C': case U'\uFF1B':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
    if (!decode_utf8(text, pos)) return std::string(text.substr(0, pos));
  }
  return std::string(text.substr(0, pos));
}

bool looks_like_ipv6_address(std::string_view word) {
  std::size_t begin = 0;
  std::size_t end = word.size();
  // Strip the punctuation that prose puts around an address, from the front and from the back.
  while (begin < end) {
    std::size_t pos = begin;
    auto c = decode_utf8(word, pos);
    if (!c || !is_trimmed_punctuation(*c)) break;
    begin = pos;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    auto c = decode_utf8(word, pos);
    if (!c || pos != end || !is_trimmed_punctuation(*c)) break;
    end = start;
  }
  std::string_view rest = word.substr(begin, end - begin);
  std::size_t colons = 0;
  for (char c : rest) colons += c == ':';
  return colons >= 2 && only_address_characters(rest);
}

std::string redact_ip_addresses_in_word(std::string_view word) {
  std::string out;
  std::size_t i = 0;
  while (i < word.size()) {
    char c = word[i];
    if (c == '[') {
      std::size_t close = word.find(']', i + 1);
      if (close != std::string_view::npos) {
        std::string_view inside = word.substr(i + 1, close - i - 1);
        if (inside.find(':') != std::string_view::npos && only_address_characters(inside)) {
          out += kRedactedIpText;
          i = close + 1;
          continue;
        }
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (is_ascii_digit(c)) {
      std::size_t end = i;
      while (end < word.size() && (is_ascii_digit(word[end]) || word[end] == '.')) ++end;
      // A full stop after an address ends the sentence, not the address: without this an address at the
      // end of a sentence would pass unredacted.
      std::size_t run_end = end;
      while (run_end > i && word[run_end - 1] == '.') --run_end;
      if (is_ipv4_run(word.substr(i, run_end - i))) {
        out += kRedactedIpText;
        i = run_end;
        continue;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string redact_audit_word(std::string_view word) {
  if (word.find("://") != std::string_view::npos) return std::string(kRedactedLinkText);
  if (word.find('@') != std::string_view::npos) return std::string(kRedactedIdentityText);
  if (looks_like_ipv6_address(word)) return std::string(kRedactedIpText);
  return redact_ip_addresses_in_word(word);
}

std::string clean_audit_message(std::string_view message) {
  std::string valid = to_valid_utf8_lossy(message);
  // Line breaks become spaces, other control characters go, and only a bounded window is examined.
  std::string text;
  text.reserve(valid.size());
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < valid.size() && kept < kCleaningWindow) {
    std::size_t start = pos;
    auto c = decode_utf8(valid, pos);
    if (!c) break;  // cannot happen after the lossy conversion
    if (*c == U'\r' || *c == U'\n') {
      text.push_back(' ');
    } else if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) {
      continue;
    } else {
      text.append(valid, start, pos - start);
    }
    ++kept;
  }
  if (carries_secret(text)) return std::string(kSensitiveMessageText);

  std::string joined;
  std::size_t word_start = std::string::npos;
  auto flush_word = [&](std::size_t end) {
    if (word_start == std::string::npos) return;
    if (!joined.empty()) joined.push_back(' ');
    joined += redact_audit_word(std::string_view(text).substr(word_start, end - word_start));
    word_start = std::string::npos;
  };
  pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto c = decode_utf8(text, pos);
    if (!c) break;
    if (is_unicode_whitespace(*c)) {
      flush_word(start);
    } else if (word_start == std::string::npos) {
      word_start = start;
    }
  }
  flush_word(text.size());
  return first_characters(joined, kMessageLimit);
}

AuditEvent build_audit_event(std::string_view actor, std::string_view action,
                             std::optional<std::string_view> target_id, bool success, std::string_view message) {
  AuditEvent event;
  event.id = new_uuid_v4();
  event.timestamp = format_rfc3339(now_utc());
  // Bytes that are not UTF-8 would make the whole file unreadable later; they become U+FFFD here.
  event.actor = first_characters(to_valid_utf8_lossy(actor), kActorLimit);
  event.action = first_characters(to_valid_utf8_lossy(action), kActionLimit);
  if (target_id) event.target_id = first_characters(to_valid_utf8_lossy(*target_id), kTargetLimit);
  event.success = success;
  event.message = clean_audit_message(message);
  return event;
}

bool parsed_uuid_matches_text(const std::optional<std::array<std::uint8_t, 16>>& parsed, std::string_view text) {
  if (!parsed) return false;
  std::string canonical = hex_lower(std::span<const std::uint8_t>(parsed->data(), parsed->size()));
  canonical.insert(20, 1, '-');
  canonical.insert(16, 1, '-');
  canonical.insert(12, 1, '-');
  canonical.insert(8, 1, '-');
  return text.size() == 36 && text == canonical;
}

}  // namespace dovevid::audit
