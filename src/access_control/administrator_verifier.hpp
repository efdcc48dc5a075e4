#pragma once
// The administrator passphrase is never kept: the credential store holds an Argon2id hash of it in the PHC
// string form, which is all that unlock needs to check a passphrase.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dovevid::access_control {

inline constexpr std::string_view kVerifierService = "com.dovevid.desktop.access-control";
inline constexpr std::string_view kVerifierAccountName = "administrator-verifier";
inline constexpr std::size_t kVerifierMaxBytes = 512;

inline constexpr std::uint32_t kArgon2MemoryKiB = 19456;
inline constexpr std::uint32_t kArgon2Iterations = 2;
inline constexpr std::uint32_t kArgon2Parallelism = 1;
inline constexpr std::size_t kArgon2OutputBytes = 32;

// The parts of an Argon2 PHC string: $argon2id$v=19$m=..,t=..,p=..$salt$hash (salt and hash unpadded Base64).
struct PhcArgon2 {
  std::string algorithm;  // "argon2id", "argon2i" or "argon2d"
  std::uint32_t version = 0;
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
  std::string salt;
  std::string hash;
};
std::optional<PhcArgon2> parse_phc_argon2(std::string_view text);

// 10 to 128 characters, no control characters, no white space at either end.
Status check_administrator_passphrase(std::string_view passphrase);

// The single entry of the verifier in the credential store; a failure is the whole message
// ("无法访问管理员凭据：…").
struct AdministratorVerifierEntry {
  std::string service;
  std::string account;
};
Result<AdministratorVerifierEntry> open_administrator_verifier_entry();

// None when no verifier is stored.
Result<std::optional<std::string>> read_administrator_verifier();
Result<std::string> derive_administrator_verifier(std::string_view passphrase);
bool verify_administrator_passphrase(std::string_view passphrase, std::string_view verifier);

// The credential store's own error text on failure (callers put it into their message).
Result<void> write_administrator_verifier(const AdministratorVerifierEntry& entry, const std::string& verifier);
Result<void> restore_administrator_verifier(const AdministratorVerifierEntry& entry,
                                            const std::string& previous_verifier);
// True when a verifier was removed, false when there was none.
Result<bool> remove_administrator_verifier(const AdministratorVerifierEntry& entry);

}  // namespace dovevid::access_control
