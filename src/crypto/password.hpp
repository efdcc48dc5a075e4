#pragma once
// Passwords: the rules a password must meet before it is used, and Argon2id, the one password hash. Each
// stored format keeps its own parameters and passes them in; nothing here chooses them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "crypto/secret_buffer.hpp"

namespace dovevid::crypto {

// Which control characters a password may not hold.
enum class PasswordControls {
  // NUL, CR and LF only: a password read as one line may hold a tab.
  LineBreaks,
  // Every C0 and C1 control character and DEL.
  All,
};

struct PasswordRule {
  std::size_t min_characters = 0;  // code points
  std::size_t max_characters = 0;  // code points; 0: no limit of its own
  std::size_t max_bytes = 0;       // 0: no limit of its own
  PasswordControls refused_controls = PasswordControls::LineBreaks;
  bool refuse_surrounding_white_space = false;  // Unicode White_Space at either end
};

// What is wrong with a password, checked in this order: its length (valid UTF-8 among it), then its control
// characters, then white space at its ends. Each format words its own message for each.
enum class PasswordFault { None, Length, Control, SurroundingWhiteSpace };
PasswordFault check_password(std::string_view password, const PasswordRule& rule);

struct Argon2idParameters {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t lanes = 1;
};

// Argon2id (version 19) of the password and the salt, `output_bytes` long, into secret memory. A 16-byte salt
// with one lane goes through libsodium; longer salts (and more lanes), which libsodium does not take, through
// libargon2. Both compute the same function. On failure the message is the library's reason; callers put
// their format's own text around it.
Result<SecretBuffer> derive_argon2id(std::string_view password, std::span<const std::uint8_t> salt,
                                     const Argon2idParameters& parameters, std::size_t output_bytes);

// Checks a password against an Argon2 PHC string ($argon2id$v=19$m=…,t=…,p=…$salt$hash); the string names
// its own algorithm, costs and salt. False for anything that does not verify, a malformed string among it.
bool verify_argon2_phc(std::string_view password, std::string_view phc);

}  // namespace dovevid::crypto
