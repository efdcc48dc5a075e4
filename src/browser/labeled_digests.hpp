#pragma once
// The digests that bind a running browser to what it was launched with: its data directory, its proxy route,
// the stored proxy and the exit address that proxy was confirmed for. Each is labeled_sha256_hex (base) under
// its own versioned label, 64 upper-case hex digits, and must come out identical wherever it is computed.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dovevid::browser {

inline constexpr std::string_view kDataDirectoryLabel = "dovevid-data-directory-v1";
inline constexpr std::string_view kProxyRouteLabel = "dovevid-proxy-route-v1";
inline constexpr std::string_view kManagedProxyIdLabel = "dovevid-managed-proxy-id-v1";
inline constexpr std::string_view kConfirmedProxyExitLabel = "dovevid-confirmed-proxy-exit-v1";

// An IPv4 or IPv6 address as parsed, independent of how it was written.
struct IpAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Dotted decimal IPv4 or any textual IPv6 form; none for anything else (no zone, no brackets, no spaces).
std::optional<IpAddress> parse_ip_address(std::string_view text);
// The standard text form: dotted decimal for IPv4; for IPv6 the canonical RFC 5952 form (lower-case hex,
// leading zeros dropped, the first longest run of two or more zero groups as "::"), except that an
// IPv4-mapped address is written "::ffff:" and the dotted IPv4 form.
std::string ip_address_text(const IpAddress& address);

// The path's text as it is (invalid UTF-8 replaced by U+FFFD): Linux names are case-sensitive and "/" is
// the only separator, so neither case nor separators are folded. Any other written form of the same folder
// (a trailing "/", "." or "..", a link) gives another digest.
std::string data_directory_digest(const std::filesystem::path& data_directory);
// Mode lower-cased (not trimmed); for mode "none" host and port are empty whatever was given; otherwise the
// host trimmed and lower-cased and the port in decimal, or empty without one; then "1" or "0".
std::string proxy_route_digest(std::string_view mode, std::string_view host, std::optional<std::uint16_t> port,
                               bool authenticated);
// The stored proxy's id trimmed and lower-cased.
std::string managed_proxy_id_digest(std::string_view proxy_id);
// The address in its standard text form (ip_address_text).
std::string confirmed_proxy_exit_digest(const IpAddress& exit_address);

}  // namespace dovevid::browser
