#pragma once
// The live command line of a running browser, read from /proc/<pid>/cmdline of the verified process and
// checked against its lease binding: no switch that bypasses the proxy route or weakens the sandbox, the data
// folder, proxy and debugging endpoint it was launched with, and a digest of the whole list so that callers
// can read twice and compare.
//
// Debian's Chromium rewrites its own argument area into one space-joined string shortly after it starts (with
// a session bus in its environment). Both forms are read; where the joined form cannot be split unambiguously
// (an argument we passed holds a space), the argv passed at the start decides.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "browser/lease_binding.hpp"
#include "browser/process_identity.hpp"

namespace dovevid::browser {

inline constexpr std::size_t kMaxCommandLineBytes = 1u << 20;
inline constexpr std::size_t kMaxCommandLineArguments = 4096;

// The arguments of a raw /proc cmdline block (either form), within the limits.
Result<std::vector<std::string>> collect_command_line_arguments(std::string_view block,
                                                                const std::vector<std::string>* launch_arguments);
Result<std::optional<std::string>> find_switch_value(const std::vector<std::string>& arguments,
                                                     std::string_view name);
struct ProxyServerValue {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};
Result<ProxyServerValue> parse_proxy_server_value(std::string_view value);
Result<std::uint16_t> parse_debugging_port_value(std::string_view value);
std::string runtime_command_line_digest(const std::vector<std::string>& arguments);

// Checks the argument list against the binding; returns the digest.
Result<std::string> verify_command_line_arguments(const std::vector<std::string>& arguments,
                                                  const BrowserRuntimeLeaseBinding& binding);
// The live command line of the identified browser process, split into its arguments (either form); the
// identity is checked again after the read.
Result<std::vector<std::string>> read_live_command_line_arguments(const ProcessIdentity& identity,
                                                                  const std::vector<std::string>* launch_arguments = nullptr);
// Reads and checks the live command line of the identified process. `launch_arguments` is the argv passed
// at the start (kept with the lease), when known.
Result<std::string> read_process_command_line(const ProcessIdentity& identity,
                                              const BrowserRuntimeLeaseBinding& binding,
                                              const std::vector<std::string>* launch_arguments = nullptr);

}  // namespace dovevid::browser
