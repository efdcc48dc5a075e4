/*
 * Judges passwords against a rule the caller supplies, derives Argon2id keys into secret memory
 * and verifies Argon2 PHC strings. The password is read through views and not copied here. Key
 * derivation allocates its output first, lets one of two libraries fill it, and sets the used size
 * only on success; a library failure wipes the buffer and returns that library's reason.
 */
#include "crypto/password.hpp"

#include <argon2.h>
#include <sodium.h>

#include <cerrno>
#include <limits>
#include <optional>

#include "base/format.hpp"
#include "base/text.hpp"

namespace dovevid::crypto {

namespace {

// Read in place: no copy of the password is made (a trimmed copy would be one more to wipe).
bool has_surrounding_white_space(std::string_view text) {
  std::size_t pos = 0;
  bool first = true;
  // Stays empty for an empty text, which therefore has no white space at its ends.
  std::optional<char32_t> last;
  while (pos < text.size()) {
    auto cp = decode_utf8(text, pos);
    // Malformed text does not get this far from check_password, whose character count has already
    // refused it.
    if (!cp) return false;
    if (first && is_unicode_whitespace(*cp)) return true;
    first = false;
    last = cp;
  }
  return last && is_unicode_whitespace(*last);
}

}  // namespace

PasswordFault check_password(std::string_view password, const PasswordRule& rule) {
  // Malformed UTF-8 yields no count and is reported as a Length fault, so the checks below work on
  // valid text. A maximum of 0 switches that limit off.
  auto characters = code_point_count(password);
  if (!characters || *characters < rule.min_characters ||
      (rule.max_characters != 0 && *characters > rule.max_characters) ||
      (rule.max_bytes != 0 && password.size() > rule.max_bytes))
    return PasswordFault::Length;
  if (rule.refused_controls == PasswordControls::All) {
    if (has_control_characters(password)) return PasswordFault::Control;
  } else {
    // Looking at single bytes is enough, because in UTF-8 these values do not occur inside a
    // longer sequence.
    for (char c : password)
      if (c == '\0' || c == '\n' || c == '\r') return PasswordFault::Control;
  }
  if (rule.refuse_surrounding_white_space && has_surrounding_white_space(password))
    return PasswordFault::SurroundingWhiteSpace;
  return PasswordFault::None;
}

Result<SecretBuffer> derive_argon2id(std::string_view password, std::span<const std::uint8_t> salt,
                                     const Argon2idParameters& p, std::size_t output_bytes) {
  if (!ensure_sodium()) return fail("libsodium 初始化失败");
  // Argon2 counts its output length in 32 bits.
  if (output_bytes == 0 || output_bytes > std::numeric_limits<std::uint32_t>::max())
    return fail("Argon2id 输出长度无效");
  SecretBuffer out(output_bytes);
  if (!out.valid()) return fail(os_error_text(ENOMEM));
  if (salt.size() == crypto_pwhash_argon2id_SALTBYTES && p.lanes == 1) {
    // libsodium takes memory in bytes: 256 KiB becomes 262144. The value is widened before the
    // multiplication so that large costs do not wrap at 32 bits.
    if (crypto_pwhash_argon2id(out.data(), output_bytes, password.data(), password.size(), salt.data(), p.iterations,
                               static_cast<std::size_t>(p.memory_kib) * 1024,
                               crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0) {
      // Saved at once, because later calls may change errno.
      int error = errno;
      out.wipe();
      return fail(os_error_text(error));
    }
  } else {
    if (password.size() > std::numeric_limits<std::uint32_t>::max() ||
        salt.size() > std::numeric_limits<std::uint32_t>::max())
      return fail("Argon2id 输入过长");
    // libargon2's Argon2id is version 19 as well.
    int rc = argon2id_hash_raw(p.iterations, p.memory_kib, p.lanes, password.data(), password.size(), salt.data(),
                               salt.size(), out.data(), output_bytes);
    if (rc != ARGON2_OK) {
      out.wipe();
      return fail(std::string(argon2_error_message(rc)));
    }
  }
  // The library wrote through data(), which leaves the size at 0; without this the key would read
  // as empty.
  out.resize(output_bytes);
  return out;
}

bool verify_argon2_phc(std::string_view password, std::string_view phc) {
  if (!ensure_sodium()) return false;
  // The string is not secret; the library wants it terminated.
  std::string text(phc);
  return crypto_pwhash_str_verify(text.c_str(), password.data(), password.size()) == 0;
}

}  // namespace dovevid::crypto
