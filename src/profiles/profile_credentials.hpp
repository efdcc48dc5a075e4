#pragma once
// A profile's manual proxy password lives only in the desktop keyring: service "min.ctdoizq.bnyamqt.schih",
// account account_scoped_name(profile id), the password as UTF-8 text. profiles.json only keeps the flag.
// Entries that an operation created and then could not delete wait in profile-credential-cleanup.json.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "crypto/secret_buffer.hpp"
#include "platform/credentials.hpp"

namespace dovevid::profiles {

inline constexpr std::string_view kProfileCredentialService = "min.ctdoizq.bnyamqt.schih";
inline constexpr std::string_view kCredentialCleanupQueueFileName = "profile-credential-cleanup.json";
inline constexpr std::size_t kCredentialCleanupQueueCapacity = 256;
inline constexpr std::size_t kCredentialCleanupQueueByteLimit = 65536;

// A password held in memory: secret memory, wiped when the value is dropped or cleared.
using ProfileSecret = crypto::SecretText;

// 1 to 2048 UTF-8 bytes, at most 1280 UTF-16 units, no C0/DEL/C1 control character.
bool is_storable_profile_proxy_password(std::string_view password);

struct ProfileCredentialEntry {
  std::string service;
  std::string account;
};
ProfileCredentialEntry open_profile_credential_entry(std::string_view profile_id);

// None when the profile has no entry.
Result<std::optional<ProfileSecret>> read_profile_proxy_password(std::string_view profile_id);
// An empty password writes nothing and leaves an existing entry alone.
Status store_profile_proxy_password(std::string_view profile_id, std::string_view password);
// A missing entry counts as removed.
Status delete_profile_proxy_password(std::string_view profile_id);
// New entries are only ever made for canonical UUIDs, so that every orphan can be queued.
Status check_credential_profile_id(std::string_view profile_id);

// ----- The clean-up queue (`dir` is the account workspace root) -----
Result<std::vector<std::string>> read_credential_cleanup_queue(const std::filesystem::path& dir);
Status write_credential_cleanup_queue(const std::filesystem::path& dir, std::vector<std::string> ids);
// The number of distinct ids given.
Result<std::uint64_t> add_to_credential_cleanup_queue(const std::filesystem::path& dir,
                                                      const std::vector<std::string>& ids);
Status check_credential_cleanup_queue_room(const std::filesystem::path& dir);
Result<std::uint64_t> count_pending_credential_cleanup(const std::filesystem::path& dir);

struct ProfileCredentialCleanupRetrySummary {
  std::uint64_t attempted = 0, cleaned = 0, protected_ = 0, remaining = 0;
};
Json to_json(const ProfileCredentialCleanupRetrySummary& summary);

// The store behind these operations. Roll-back tests install one that fails on chosen calls, because a real
// keyring cannot be made to fail half-way; everything else runs on the desktop keyring.
struct ProfileCredentialBackend {
  std::expected<std::optional<std::string>, platform::CredentialError> (*read)(const std::string& service,
                                                                              const std::string& account);
  std::expected<void, platform::CredentialError> (*write)(const std::string& service, const std::string& account,
                                                          const std::string& secret);
  std::expected<bool, platform::CredentialError> (*remove)(const std::string& service, const std::string& account);
};
void set_profile_credential_backend_for_tests(const ProfileCredentialBackend* backend);

}  // namespace dovevid::profiles
