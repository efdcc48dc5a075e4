/*
 * Reduces addresses, folder paths and proxy settings to one agreed text each and hashes that text
 * under a label of its own. An address goes through parse_ip_address into bytes and back through
 * ip_address_text, so its original spelling is gone before confirmed_proxy_exit_digest hashes it.
 * The functions share no state and can be called in any order. Changing a normalisation step here
 * changes the digests computed from then on.
 */
#include "browser/labeled_digests.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <string>

#include "base/digest.hpp"
#include "base/text.hpp"

namespace dovevid::browser {

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton wants a terminated string; an embedded NUL must not cut the text short.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  // The bytes start as zeros, so an IPv4 result keeps twelve zero bytes and the defaulted ==
  // compares equal addresses as equal.
  IpAddress address;
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) {
    address.is_v6 = true;
    return address;
  }
  return std::nullopt;
}

namespace {

std::string dotted(const std::uint8_t* four) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, four, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string ip_address_text(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.is_v6) return dotted(b.data());
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  if (mapped) return "::ffff:" + dotted(b.data() + 12);

  // Written out here rather than by inet_ntop, which also puts addresses of the old IPv4-compatible form
  // (::a.b.c.d) in dotted notation where RFC 5952 wants hex groups.
  std::uint16_t groups[8];
  // Bytes are in network order, high byte first: 0x20, 0x01 become 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has runs of two at 2
    // and 5, and 2 stays.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i takes the last step: start 2 and length 2 continue at group 4.
      i += best_len - 1;
      continue;
    }
    // No colon is added straight after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string data_directory_digest(const std::filesystem::path& data_directory) {
  return labeled_sha256_hex(kDataDirectoryLabel, {to_valid_utf8_lossy(data_directory.native())});
}

std::string proxy_route_digest(std::string_view mode, std::string_view host, std::optional<std::uint16_t> port,
                               bool authenticated) {
  const std::string mode_part = ascii_lower(mode);
  std::string host_part;
  std::string port_part;
  if (mode_part != "none") {
    host_part = ascii_lower(trim_unicode_whitespace(host));
    if (port) port_part = std::to_string(*port);
  }
  // Port 0 gives "0" while a missing port gives "", so the two routes differ.
  return labeled_sha256_hex(kProxyRouteLabel, {mode_part, host_part, port_part, authenticated ? "1" : "0"});
}

std::string managed_proxy_id_digest(std::string_view proxy_id) {
  return labeled_sha256_hex(kManagedProxyIdLabel, {ascii_lower(trim_unicode_whitespace(proxy_id))});
}

std::string confirmed_proxy_exit_digest(const IpAddress& exit_address) {
  return labeled_sha256_hex(kConfirmedProxyExitLabel, {ip_address_text(exit_address)});
}

}  // namespace dovevid::browser
