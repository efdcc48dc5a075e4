#pragma once
// The exact command line of a profile browser, switch by switch and in order. The live check of a running
// browser reads it back, so every switch is written in exactly this form.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "browser/executable.hpp"

namespace dovevid::browser {

using CommandArguments = std::vector<std::string>;

// "--user-data-dir=" and an absolute path of at most 4095 bytes without NUL, "." or ".." components, empty
// components or a trailing "/".
Result<std::string> user_data_dir_argument(const std::filesystem::path& path);
void push_debugging_flags(CommandArguments& command, std::uint16_t port, bool chromium_gateway);
void push_headless_flags(CommandArguments& command, bool with_blank_page);
void push_network_privacy_flags(CommandArguments& command, bool force);
bool uses_chromium_gateway(BrowserEngine engine, std::string_view proxy_mode, bool authenticated);

struct ProxyProtection {
  bool proxy_route = false;
  bool dns_through_proxy = false;
  bool webrtc_proxied_only = false;
  bool quic_disabled = false;
};
Result<ProxyProtection> check_launch_proxy_mode(std::string_view proxy_mode, bool authenticated);
// A proxy mode not "none" with a non-empty user name or a non-empty password.
bool is_authenticated_route(std::string_view proxy_mode, std::string_view user_name,
                            const std::optional<std::string>& password);

// The debugging-port gate: a Chromium profile with a debugging port and no cloud account selected in this run
// needs DOVEVID_MVP_CHROMIUM_EVIDENCE to hold the evidence value exactly.
Status check_debugging_port_gate(BrowserEngine engine, bool debugging_port_requested, bool cloud_account_selected);

// A host that can go into "--proxy-server=": the proxy library's host rule, and no ";", ",", "=" or white
// space (each would add another rule to the browser's proxy list).
bool is_safe_proxy_server_host(std::string_view host);

struct LoopbackGatewayAddress {
  std::string host;  // "127.0.0.1"
  std::uint16_t port = 0;
};

struct BrowserLaunchInputs {
  BrowserEngine engine = BrowserEngine::Edge;
  std::filesystem::path data_directory;  // browser-facing
  std::string locale;
  std::string proxy_mode = "none";
  std::string proxy_host;
  std::optional<std::uint16_t> proxy_port;
  std::string proxy_username;
  std::optional<std::string> proxy_password;
  std::optional<std::uint16_t> debugging_port;
  bool headless = false;
  bool website_session_restore = false;
  std::vector<std::string> fingerprint_switches;    // Chromium: the eleven switches, in order
  std::optional<std::string> builtin_extension;     // Chromium: "--load-extension=<folder>"
  std::vector<std::filesystem::path> extra_extensions;
  std::string start_url;                            // as validated
  std::optional<LoopbackGatewayAddress> gateway;    // the started loopback gateway, for an authenticated route
  bool running_as_root = false;
};

// The arguments after the program, in their order; refusals happen before any process exists.
Result<CommandArguments> build_browser_arguments(const BrowserLaunchInputs& inputs);
// Whether this process runs as root (Chromium then needs --no-sandbox).
bool running_as_root();

}  // namespace dovevid::browser
