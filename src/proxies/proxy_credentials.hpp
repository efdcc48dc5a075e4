#pragma once
// Proxy user names and passwords live only in the credential store, one entry per proxy: service
// "min.ctdoizq.bnyamqt.schih-pool", account account_scoped_name(proxy id), secret the compact JSON of the pair.
// Every buffer that held a credential is wiped before it is released.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/wipe.hpp"
#include "crypto/secret_buffer.hpp"
#include "platform/credentials.hpp"
#include "proxies/proxy_record.hpp"

namespace dovevid::proxies {

inline constexpr std::string_view kProxyCredentialService = "min.ctdoizq.bnyamqt.schih-pool";

// Text that may be secret: the crypto module's secret memory, made with its room up front (it never grows) and
// wiped when the value is dropped or cleared.
using SecretText = crypto::SecretText;

struct ProxyCredential {
  SecretText username;
  SecretText password;
};

// The rules every path applies before a credential is used or stored.
Status validate_proxy_credential(std::string_view proxy_mode, std::string_view username, std::string_view password);
// `{"username":"…","password":"…"}` with JSON escapes, at most 1280 UTF-16 code units.
Result<SecretText> encode_proxy_credential(std::string_view username, std::string_view password);
// The stored text read back; unknown members are skipped. The message is for the log of a test only: callers
// put their own in its place.
Result<ProxyCredential> parse_proxy_credential(std::string_view text);

Result<std::optional<ProxyCredential>> read_proxy_credential(std::string_view proxy_id);
Status store_proxy_credential(std::string_view proxy_id, std::string_view username, std::string_view password);
Status delete_proxy_credential(std::string_view proxy_id);
Status restore_proxy_credential(std::string_view proxy_id, const std::optional<ProxyCredential>& previous);
// None when the record has no authentication or the store holds no entry.
Result<std::optional<ProxyCredential>> load_proxy_credential_for_record(const ProxyRecord& record);

struct ProxyCredentialCounts {
  std::uint64_t total = 0, present = 0, missing = 0, invalid = 0;
  bool operator==(const ProxyCredentialCounts&) const = default;
};
ProxyCredentialCounts count_proxy_credentials(const std::vector<ProxyRecord>& records);
// Under lock_proxy_metadata (taken here): the counts over the workspace's library, for diagnostics.
Result<ProxyCredentialCounts> count_proxy_credential_health(const std::filesystem::path& workspace);

// The store behind these operations. Tests of roll-backs install one that fails on a chosen call, because a
// real keyring cannot be made to fail half-way; everything else runs on the platform's store.
struct ProxyCredentialBackend {
  std::expected<std::optional<std::string>, platform::CredentialError> (*read)(const std::string& service,
                                                                              const std::string& account);
  std::expected<void, platform::CredentialError> (*write)(const std::string& service, const std::string& account,
                                                          const std::string& secret);
  std::expected<bool, platform::CredentialError> (*remove)(const std::string& service, const std::string& account);
};
void set_proxy_credential_backend_for_tests(const ProxyCredentialBackend* backend);

}  // namespace dovevid::proxies
