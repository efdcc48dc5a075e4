#include "http_proxy_gateway/proxy_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

namespace dovevid::http_proxy_gateway {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f'); }
// Meaningful just for characters that pass is_hex, which callers test first.
int hex_value(char c) { return c <= '9' ? c - '0' : lower(c) - 'a' + 10; }

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands. Decoding is a single pass, so
    // "%2541" becomes "%41" and not "A".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One IPv4 part by the URL rules: decimal, 0x hexadecimal or 0-led octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  // A bare "0x" counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (base == 16 && is_hex(c)) digit = hex_value(c);
    else if (c >= '0' && c <= '9' && c - '0' < base) digit = c - '0';
    else return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // The oversized value is returned, not refused, because the range checks in parse_ipv4 reject
    // it. Stopping near 2^40 keeps the multiplication from wrapping on long digit strings.
    if (value > 0xFFFFFFFFULL * 256) return value;  // far out of range; stop growing
  }
  return value;
}

// The result has at least one element, even for empty input, so callers may use back() unchecked.
// "a." gives "a" and "". The views point into s, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes the earlier ones leave. For "127.1" there are two numbers,
  // so the limit is 1 << 24 and the address is 1 + (127 << 24), printed as 127.0.0.1.
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The WHATWG serialisation: lower-case hex groups, the first longest run of two or more zero groups as "::".
std::string serialise_ipv6(const std::array<std::uint8_t, 16>& a) {
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of several equally long runs.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static const char* digits = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // After a non-zero group the output already ends in ":", so one more completes the "::"; at
      // the start both are needed.
      out += i == 0 ? "::" : ":";
      // One less than the run length, because the loop's own increment adds the last step.
      i += best_len - 1;
      continue;
    }
    std::string group;
    std::uint16_t v = g[i];
    // Runs at least once, so that a lone zero group prints as "0".
    do {
      group.insert(group.begin(), digits[v & 15]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v);
    out += group;
    if (i != 7) out += ":";
  }
  return out + "]";
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    std::string inner(input.substr(1, input.size() - 2));
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
    return serialise_ipv6(bytes);
  }
  std::string domain = percent_decode(input);
  std::string ascii;
  for (char c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return std::nullopt;  // would need IDNA; refused instead
    if (u < 0x21 || u == 0x7f) return std::nullopt;
    // Checked after decoding, so "%2F" or "%40" cannot bring a delimiter into the host, and a "%"
    // left over from decoding is refused too.
    if (std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return std::nullopt;
    ascii.push_back(lower(c));
  }
  if (ascii.empty()) return std::nullopt;
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

bool is_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2) return false;
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string normalise_path(std::string_view raw) {
  // raw starts with "/" or is empty; backslashes already turned into slashes.
  std::vector<std::string> segments;
  std::string_view rest = raw.empty() ? std::string_view() : raw.substr(1);
  bool trailing = false;
  std::size_t start = 0;
  if (raw.empty()) return "/";
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i != rest.size() && rest[i] != '/') continue;
    std::string_view seg = rest.substr(start, i - start);
    bool last = i == rest.size();
    if (is_double_dot(seg)) {
      // At the root there is nothing to remove, so "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
      trailing = last;
    } else if (is_dot(seg)) {
      trailing = last;
    } else {
      segments.emplace_back(seg);
      trailing = false;
    }
    start = i + 1;
  }
  std::string out;
  for (auto& s : segments) out += "/" + s;
  // A final dot segment names a directory and keeps its slash: "/a/b/.." becomes "/a/".
  if (trailing || out.empty()) out += "/";
  return out;
}

}  // namespace

std::optional<ProxyUrl> parse_proxy_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere are ignored.
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string s;
  for (char c : input.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;

  std::size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  ProxyUrl url;
  for (char c : s.substr(0, colon)) url.scheme.push_back(lower(c));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::size_t i = colon + 1;
  while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
  std::size_t authority_end = s.find_first_of("/\\?#", i);
  if (authority_end == std::string::npos) authority_end = s.size();
  std::string_view authority = std::string_view(s).substr(i, authority_end - i);
  // The last "@" ends the user info, so "a@b@c" has user "a@b" and host "c".
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    // Splits at the first ":", so a password may itself contain colons. Neither part is
    // percent-decoded.
    std::size_t c = info.find(':');
    url.username = std::string(info.substr(0, c));
    if (c != std::string_view::npos) url.password = std::string(info.substr(c + 1));
    authority = authority.substr(at + 1);
  }
  // The port follows the last ":" outside brackets.
  std::string_view host_text = authority;
  std::size_t close = authority.rfind(']');
  std::size_t port_colon = authority.rfind(':');
  // In "[::1]" the last colon lies before the bracket and belongs to the address; in "[::1]:8080"
  // it starts the port.
  if (port_colon != std::string_view::npos && (close == std::string_view::npos || port_colon > close)) {
    host_text = authority.substr(0, port_colon);
    std::string_view port = authority.substr(port_colon + 1);
    if (!port.empty()) {
      std::uint64_t value = 0;
      for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps the value small however long the port text is, while
        // leading zeros remain allowed.
        if (value > 65535) return std::nullopt;
      }
      if (value != (url.scheme == "https" ? 443u : 80u)) url.port = static_cast<std::uint16_t>(value);
    }
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = *host;

  std::string rest = s.substr(authority_end);
  // The fragment is cut before the query is sought, since a "?" after "#" belongs to the fragment.
  std::size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    url.has_fragment = true;
    rest.resize(hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string::npos) {
    url.has_query = true;
    rest.resize(question);
  }
  // With query and fragment gone, this touches the path alone and leaves it empty or starting with
  // "/", as normalise_path requires.
  std::replace(rest.begin(), rest.end(), '\\', '/');
  url.path = normalise_path(rest);
  return url;
}

}  // namespace dovevid::http_proxy_gateway
