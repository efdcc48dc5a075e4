#pragma once
// The envelope's cryptography: secret memory, the password rule, the Argon2id key, the key verifier and the
// XChaCha20-Poly1305 chunk frames bound to the stored header bytes and to their index. Passwords, keys and
// plaintext live only in guarded, locked memory that is wiped over its whole capacity before it is freed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "crypto/secret_buffer.hpp"

namespace dovevid::chromium_build_envelope {

inline constexpr std::size_t kEnvelopeChunkBytes = 1048576;
inline constexpr std::size_t kEnvelopeTagBytes = 16;
inline constexpr std::size_t kEnvelopeKeyBytes = 32;
inline constexpr std::size_t kEnvelopeSaltBytes = 16;
inline constexpr std::size_t kEnvelopeNoncePrefixBytes = 16;
inline constexpr std::uint64_t kEnvelopeKdfMemoryKib = 65536;
inline constexpr std::uint64_t kEnvelopeKdfIterations = 3;
// Mixed into the key verifier; intents written with it can be resumed only while it stays the same.
inline constexpr std::string_view kEnvelopeKeyVerifierLabel = "DOVEVID-CHROMIUM-TRANSFER-ENVELOPE-KEY-VERIFY-V1";
inline constexpr std::string_view kEnvelopeAuthenticationFailed = "Chromium 转移封装密码或密文认证失败";

// Secret memory is the crypto module's; the envelope code and its tests name it as their own.
using crypto::SecretBuffer;
using crypto::SecretText;
using crypto::ensure_sodium;
// Copies text into secret memory (tests and the codec's fixtures only; the runners read straight into it).
SecretText secret_text(std::string_view text);

Status check_envelope_password(std::string_view password);
// 32 bytes of Argon2id (version 19, 64 MiB, 3 passes, one lane) over the password and the salt.
Result<SecretBuffer> derive_envelope_key(std::string_view password, std::span<const std::uint8_t> salt);
// SHA-256 over the label, one zero byte and the key: 64 upper-case hex digits.
std::string envelope_key_verifier(const SecretBuffer& key);

// n random bytes as 2n upper-case hex digits (salts, nonce prefixes, names of failed items).
std::string random_upper_hex(std::size_t bytes);

// The file size of an envelope with P plaintext bytes and an H-byte header, or "Chromium 转移封装密文容量溢出".
Result<std::uint64_t> envelope_encrypted_bytes(std::uint64_t plaintext_bytes, std::uint64_t header_bytes);
// ceil(P / 1 MiB).
std::uint64_t envelope_chunk_count(std::uint64_t plaintext_bytes);

// Buffered output over an open file (8192 bytes in front of it; larger pieces go straight through).
class EnvelopeOutput {
 public:
  explicit EnvelopeOutput(int fd) : fd_(fd) {}
  bool write(const std::uint8_t* bytes, std::size_t size);
  bool flush();
  std::uint64_t written() const { return written_; }

 private:
  int fd_;
  std::array<std::uint8_t, 8192> buffer_{};
  std::size_t fill_ = 0;
  std::uint64_t written_ = 0;
};

// The sealing state of one envelope stream.
class EnvelopeChunkSealer {
 public:
  // `key` is moved in and wiped when the sealer is dropped.
  EnvelopeChunkSealer(std::span<const std::uint8_t, kEnvelopeNoncePrefixBytes> nonce_prefix, std::string header_bytes,
                      SecretBuffer key, EnvelopeOutput& output);
  ~EnvelopeChunkSealer();
  EnvelopeChunkSealer(const EnvelopeChunkSealer&) = delete;
  EnvelopeChunkSealer& operator=(const EnvelopeChunkSealer&) = delete;

  bool valid() const { return staging_.valid() && ciphertext_.valid() && key_.size() == kEnvelopeKeyBytes; }
  std::uint64_t counter() const { return counter_; }
  std::size_t fill() const { return fill_; }
  // Test seam: lets the counter start elsewhere (the overflow rule).
  void set_counter_for_test(std::uint64_t value) { counter_ = value; }

  friend Status encrypt_envelope_chunk(EnvelopeChunkSealer& sealer, std::uint8_t* plaintext, std::size_t length);
  friend Status append_envelope_plaintext(EnvelopeChunkSealer& sealer, std::span<const std::uint8_t> bytes);
  // Seals what is staged (nothing when empty).
  Status finish();

 private:
  std::array<std::uint8_t, kEnvelopeNoncePrefixBytes> nonce_prefix_{};
  std::uint64_t counter_ = 0;
  std::string header_bytes_;
  SecretBuffer key_;
  EnvelopeOutput& output_;
  SecretBuffer staging_;
  std::size_t fill_ = 0;
  SecretBuffer ciphertext_;
};

Status encrypt_envelope_chunk(EnvelopeChunkSealer& sealer, std::uint8_t* plaintext, std::size_t length);
Status append_envelope_plaintext(EnvelopeChunkSealer& sealer, std::span<const std::uint8_t> bytes);

// Opens chunk `index` of `length` plaintext bytes: `sealed` holds length + 16 bytes (ciphertext and tag),
// `plaintext` receives `length` bytes. Any tag failure: "Chromium 转移封装密码或密文认证失败".
Status open_envelope_chunk(const SecretBuffer& key, std::span<const std::uint8_t, kEnvelopeNoncePrefixBytes> nonce_prefix,
                           std::string_view header_bytes, std::uint64_t index, std::uint32_t length,
                           const std::uint8_t* sealed, std::uint8_t* plaintext);

}  // namespace dovevid::chromium_build_envelope
