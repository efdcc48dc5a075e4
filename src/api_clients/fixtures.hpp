#pragma once
// Stores written for self-tests and test harnesses into folders of their own, never the user's data, and the
// two checks they share: a safe test root and "no secret in the store file".
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api_clients/store.hpp"
#include "base/result.hpp"

namespace dovevid::api_clients {

struct SafeRootMessages {
  std::string_view create;  // with the system error
  std::string_view read;    // with the system error
  std::string_view unsafe;
};
// Creates the folder with its parents; it must then be a directory and no link or mount root.
Status check_safe_test_root(const std::filesystem::path& root, const SafeRootMessages& messages);

// Whether "api-clients.json" of the folder holds none of the secrets and no "qvc_" (and, when asked, no
// "password" in any ASCII case).
Result<bool> plaintext_secrets_absent(const std::filesystem::path& folder, const std::vector<std::string>& secrets,
                                      std::string_view read_message, bool also_password);

// Writes the store in the older layout (version 1, no limits) as the store and its copy.
Status write_legacy_api_client_sample(const std::filesystem::path& folder, const ApiClientStore& store);
ApiClientStore new_api_client_store(std::vector<ApiClientRecord> records);

// A record with a fresh id and the digest of `secret`; both times `now`.
ApiClientRecord fixture_client(std::string label, std::vector<std::string> scopes, bool all_profile_groups,
                               std::vector<std::string> profile_groups, std::uint16_t requests_per_minute,
                               std::uint8_t max_concurrent_requests, std::string_view secret, std::string_view now);

struct SdkE2eClients {
  std::string full_client_id;
  std::string full_client_secret;
  std::string restricted_client_secret;
};
Result<SdkE2eClients> prepare_sdk_e2e_clients(const std::filesystem::path& folder);
Result<std::vector<std::string>> prepare_transport_stress_clients(const std::filesystem::path& folder);

// A plain (not atomic) overwrite of a whole file, the way a damaged disk or a careless tool leaves one.
Status inject_file_fault(const std::filesystem::path& path, std::string_view content, std::string_view message);
// Whether the secret authenticates with the scope "read" against the store in `dir`.
bool gives_read_principal(const std::filesystem::path& dir, std::string_view secret);

// A self-test's one-time folder: prefix and a fresh UUID below the root; it must not exist yet.
Result<std::filesystem::path> make_one_time_folder(const std::filesystem::path& root, std::string_view prefix,
                                                   std::string_view message);
// Removes it by a descriptor walk that never follows a link, and proves it gone.
Status clean_one_time_folder(const std::filesystem::path& dir, std::string_view remove_message,
                             std::string_view still_message);

}  // namespace dovevid::api_clients
