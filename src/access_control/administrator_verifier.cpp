/*
 * Turns an administrator passphrase into an Argon2 text, keeps that text in the platform's
 * credential store and checks passphrases against it. Deriving validates the passphrase, makes a
 * new salt and formats the salt, costs and hash into one string, which the caller then stores
 * under an entry scoped to the account. Reading returns the text only if it parses, and verifying
 * parses it again and limits its costs before the library does the expensive work. No state is
 * kept here between calls.
 */
#include "access_control/administrator_verifier.hpp"

#include <sodium.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "crypto/password.hpp"
#include "platform/credentials.hpp"

namespace dovevid::access_control {
namespace {

// A verifier from a tampered or foreign store must not be able to tie up the command for minutes or take
// gigabytes: beyond these costs it simply does not verify.
constexpr std::uint32_t kMaxVerifyMemoryKiB = 1024 * 1024;
constexpr std::uint32_t kMaxVerifyIterations = 64;
constexpr std::uint32_t kMaxVerifyParallelism = 64;

// Moves the view past the prefix only on a match; on a mismatch the view is left as it was.
bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// A decimal without sign or leading zeros that fits 32 bits.
std::optional<std::uint32_t> consume_decimal(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  // "0" is accepted, while "" and "019" are refused, so each number has just one spelling.
  if (n == 0 || (n > 1 && text[0] == '0')) return std::nullopt;
  std::uint32_t value = 0;
  // The digits are already checked, so what can still fail is the range: 4294967295 fits,
  // 4294967296 does not.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + n, value);
  if (ec != std::errc() || ptr != text.data() + n) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

std::optional<std::string> decode_b64_unpadded(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Base64 text is never shorter than the bytes it encodes, so a buffer of the text's length is
  // always enough.
  std::vector<unsigned char> out(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  // With an end pointer supplied, libsodium may stop at the first foreign character and still
  // report success. Comparing the end with the end of the text refuses such input: "YWJj!" would
  // otherwise pass as "abc".
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::optional<std::string> encode_b64_unpadded(const unsigned char* bytes, std::size_t size) {
  // The length macro counts the terminating zero, which is what lets the string below be built
  // from the bare pointer.
  std::vector<char> out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL_NO_PADDING));
  if (!sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL_NO_PADDING))
    return std::nullopt;
  return std::string(out.data());
}

std::string store_error_text(const platform::CredentialError& error) { return error.detail; }

}  // namespace

// Accepts the form $argon2id$v=19$m=M,t=T,p=P$salt$hash, with the fields in exactly this order and
// nothing left over. It checks the form only; limits on version, algorithm and costs belong to the
// verification.
std::optional<PhcArgon2> parse_phc_argon2(std::string_view text) {
  PhcArgon2 out;
  if (!consume(text, "$")) return std::nullopt;
  for (std::string_view algorithm : {"argon2id", "argon2i", "argon2d"}) {
    // The '$' after the name is required because "argon2i" is also the start of "argon2id". It is
    // left in the text, since the version field's prefix begins with it.
    if (text.starts_with(algorithm) && text.size() > algorithm.size() && text[algorithm.size()] == '$') {
      out.algorithm = std::string(algorithm);
      text.remove_prefix(algorithm.size());
      break;
    }
  }
  if (out.algorithm.empty()) return std::nullopt;
  auto field = [&](std::string_view prefix, std::uint32_t& value) {
    if (!consume(text, prefix)) return false;
    auto parsed = consume_decimal(text);
    if (!parsed) return false;
    value = *parsed;
    return true;
  };
  if (!field("$v=", out.version) || !field("$m=", out.memory_kib) || !field(",t=", out.iterations) ||
      !field(",p=", out.parallelism) || !consume(text, "$"))
    return std::nullopt;
  // Splits at the first '$' only. A further one would land in the hash part, where the Base64
  // decoder refuses it.
  auto separator = text.find('$');
  if (separator == std::string_view::npos) return std::nullopt;
  auto salt = decode_b64_unpadded(text.substr(0, separator));
  auto hash = decode_b64_unpadded(text.substr(separator + 1));
  if (!salt || !hash) return std::nullopt;
  out.salt = std::move(*salt);
  out.hash = std::move(*hash);
  return out;
}

Status check_administrator_passphrase(std::string_view passphrase) {
  constexpr crypto::PasswordRule rule{.min_characters = 10,
                                      .max_characters = 128,
                                      .refused_controls = crypto::PasswordControls::All,
                                      .refuse_surrounding_white_space = true};
  if (crypto::check_password(passphrase, rule) != crypto::PasswordFault::None) return fail(format_message("管理员口令必须为 {}—{} 个字符，且不能包含首尾空白或控制字符", 10, 128));
  return ok();
}

Result<AdministratorVerifierEntry> open_administrator_verifier_entry() {
  // Scoped by the selected cloud account: each account workspace has its own policy, and so its own
  // verifier; turning access control off in one workspace must not strip another of its passphrase.
  return AdministratorVerifierEntry{std::string(kVerifierService),
                                    cloud_account::account_scoped_name(kVerifierAccountName)};
}

// Has three outcomes: an error when the store fails or the text is malformed, success with an
// empty optional when no verifier is stored, and success with the text. Callers must test the
// result first and the optional second.
Result<std::optional<std::string>> read_administrator_verifier() {
  auto entry = open_administrator_verifier_entry();
  if (!entry) return fail(std::move(entry).error());
  auto secret = platform::read_credential(entry->service, entry->account);
  if (!secret) return fail(format_message("无法读取管理员凭据：{}", store_error_text(secret.error())));
  if (!*secret) return std::optional<std::string>{};
  // The size is tested first, so an oversized secret is never parsed.
  if ((*secret)->size() > kVerifierMaxBytes || !parse_phc_argon2(**secret)) return fail("管理员凭据格式无效");
  return std::move(*secret);
}

// The salt is new on each call, so the same passphrase gives a different text every time. Two
// verifiers can therefore not be compared as strings; only verification tells whether a passphrase
// matches.
Result<std::string> derive_administrator_verifier(std::string_view passphrase) {
  TRY(check_administrator_passphrase(passphrase));
  if (!crypto::ensure_sodium()) return fail(format_message("无法生成管理员口令校验值：{}", "libsodium 初始化失败"));
  std::string uuid = new_uuid_v4();
  // Without its hyphens the UUID is 32 hex digits, which decode to the 16 bytes Argon2id takes as
  // salt in libsodium.
  std::string hex;
  for (char c : uuid)
    if (c != '-') hex.push_back(c);
  auto salt = hex_decode(hex);
  std::optional<std::string> salt_text;
  if (salt && salt->size() == crypto_pwhash_argon2id_SALTBYTES)
    salt_text = encode_b64_unpadded(reinterpret_cast<const unsigned char*>(salt->data()), salt->size());
  if (!salt_text) return fail("无法生成管理员口令盐值");

  auto hash = crypto::derive_argon2id(
      passphrase,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(salt->data()), salt->size()),
      {.memory_kib = kArgon2MemoryKiB, .iterations = kArgon2Iterations, .lanes = kArgon2Parallelism},
      kArgon2OutputBytes);
  if (!hash) return fail(format_message("无法生成管理员口令校验值：{}", hash.error()));
  auto hash_text = encode_b64_unpadded(hash->data(), hash->size());
  if (!hash_text) return fail(format_message("无法生成管理员口令校验值：{}", "编码失败"));
  // The costs written here must be the ones passed to the derivation above, because verification
  // takes them from this text. If they differed, the right passphrase would no longer match.
  return format_message("$argon2id$v=19$m={},t={},p={}${}${}", kArgon2MemoryKiB, kArgon2Iterations,
                        kArgon2Parallelism, *salt_text, *hash_text);
}

bool verify_administrator_passphrase(std::string_view passphrase, std::string_view verifier) {
  auto phc = parse_phc_argon2(verifier);
  // The parser accepts argon2d and other versions as well-formed, but only argon2id and argon2i at
  // version 19 get as far as the library.
  if (!phc || phc->algorithm == "argon2d" || phc->version != 19) return false;
  // The limits are inclusive, so 64 iterations pass and 65 do not. They must be tested before the
  // library call, which would otherwise spend whatever memory and time the text asks for.
  if (phc->memory_kib > kMaxVerifyMemoryKiB || phc->iterations > kMaxVerifyIterations ||
      phc->parallelism > kMaxVerifyParallelism)
    return false;
  // The library reads the algorithm, the costs and the salt from the text itself.
  return crypto::verify_argon2_phc(passphrase, verifier);
}

Result<void> write_administrator_verifier(const AdministratorVerifierEntry& entry, const std::string& verifier) {
  auto written = platform::write_credential(entry.service, entry.account, verifier);
  if (!written) return fail(store_error_text(written.error()));
  return {};
}

Result<void> restore_administrator_verifier(const AdministratorVerifierEntry& entry,
                                            const std::string& previous_verifier) {
  return write_administrator_verifier(entry, previous_verifier);
}

// A store failure comes back as an error and not as false, so the result has to be tested before
// its value is used.
Result<bool> remove_administrator_verifier(const AdministratorVerifierEntry& entry) {
  auto removed = platform::delete_credential(entry.service, entry.account);
  if (!removed) return fail(store_error_text(removed.error()));
  return *removed;
}

}  // namespace dovevid::access_control
