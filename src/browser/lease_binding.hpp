#pragma once
// What a browser was launched with: in memory while it runs (`LaunchIsolationBinding`), and as digests with
// a proof tied to its process identity in the process lease (`BrowserRuntimeLeaseBinding`).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"
#include "browser/labeled_digests.hpp"
#include "browser/process_identity.hpp"

namespace dovevid::browser {

struct LaunchIsolationBinding {
  std::filesystem::path dataDirectory;
  std::string proxyRouteSha256;
  std::string proxyMode;
  std::optional<std::string> managedProxyIdSha256;
  std::optional<std::string> confirmedProxyExitSha256;
  std::optional<std::uint16_t> debuggingPort;
  bool authenticatedProxy = false;
  bool managedProxyPool = false;
};

struct BrowserRuntimeLeaseBinding {
  std::uint8_t formatVersion = 3;
  std::string dataDirectorySha256;
  std::string proxyRouteSha256;
  std::string proxyMode;
  bool authenticatedProxy = false;
  bool managedProxyPool = false;
  std::optional<std::string> managedProxyIdSha256;
  std::optional<std::string> confirmedProxyExitSha256;
  std::optional<std::uint16_t> debuggingPort;
  std::string proofSha256;
  friend bool operator==(const BrowserRuntimeLeaseBinding&, const BrowserRuntimeLeaseBinding&) = default;
};

inline constexpr std::string_view kLeaseProofInvalid = "浏览器进程租约启动绑定证明无效";

Status attach_managed_proxy_binding(std::optional<LaunchIsolationBinding>& binding, std::string_view proxy_id,
                                    const IpAddress& confirmed_exit);
BrowserRuntimeLeaseBinding build_runtime_lease_binding(const ProcessIdentity& identity,
                                                       const LaunchIsolationBinding& binding);
std::string runtime_lease_binding_proof(const ProcessIdentity& identity, const BrowserRuntimeLeaseBinding& binding);
Status verify_lease_binding_proof(const ProcessIdentity& identity, const BrowserRuntimeLeaseBinding& binding);

// The ten members in order, absent values as null.
Json to_json(const BrowserRuntimeLeaseBinding& binding);
// The object form (exactly the ten keys, optional ones may be missing) or the array form; `message` when the
// value does not read.
Result<BrowserRuntimeLeaseBinding> runtime_lease_binding_from_json(const Json& value, std::string_view message);

// The same two records for the shared record reader (object or array form, its English texts):
// "struct ProcessIdentity" and "struct BrowserRuntimeLeaseBinding".
record::TypeRef process_identity_record_type();
record::TypeRef runtime_lease_binding_record_type();
Result<ProcessIdentity> read_process_identity_record(const Json& value);
Result<BrowserRuntimeLeaseBinding> read_runtime_lease_binding_record(const Json& value);

}  // namespace dovevid::browser
