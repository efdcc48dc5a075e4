/*
 * Derives an envelope key from a password and seals a plaintext stream into framed, authenticated
 * chunks. The derived key moves into an EnvelopeChunkSealer; append_envelope_plaintext fills its
 * staging buffer, encrypt_envelope_chunk seals a full buffer and writes it through EnvelopeOutput,
 * and finish() seals the shorter rest. The caller must still call flush() on the output, since
 * finish() does not. open_envelope_chunk reverses one chunk, given the same header bytes and the
 * index it was sealed with.
 */
#include "chromium_build_envelope/envelope_crypto.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "crypto/chunk_cipher.hpp"
#include "crypto/password.hpp"

namespace dovevid::chromium_build_envelope {

// The envelope constants are written separately from the crypto module's, yet size buffers handed
// to it. A change on one side alone stops the build here.
static_assert(kEnvelopeKeyBytes == crypto::kChunkKeyBytes && kEnvelopeTagBytes == crypto::kChunkTagBytes &&
              kEnvelopeNoncePrefixBytes == crypto::kChunkNoncePrefixBytes);

SecretText secret_text(std::string_view text) { return SecretText(text); }

namespace {
// At least 12 characters and at most 256 bytes of UTF-8; a tab may be part of it, a line break or NUL not.
constexpr crypto::PasswordRule kEnvelopePasswordRule{
    .min_characters = 12, .max_bytes = 256, .refused_controls = crypto::PasswordControls::LineBreaks};
}  // namespace

Status check_envelope_password(std::string_view password) {
  switch (crypto::check_password(password, kEnvelopePasswordRule)) {
    case crypto::PasswordFault::None:
      return ok();
    case crypto::PasswordFault::Control:
      return fail("Chromium 转移封装密码包含不允许的控制字符");
    default:
      // The 12 and 256 in the message repeat kEnvelopePasswordRule by hand and must change
      // together with it.
      return fail(fmt::format("Chromium 转移封装密码需至少 {} 个字符且不超过 {} 字节", 12, 256));
  }
}

// The password rule comes first, so a refused password costs no Argon2id run and keeps its own
// message; a salt that is not 16 bytes and a failed derivation share another. Changing a cost
// constant gives a different key for the same password and salt.
Result<SecretBuffer> derive_envelope_key(std::string_view password, std::span<const std::uint8_t> salt) {
  TRY(check_envelope_password(password));
  if (salt.size() != kEnvelopeSaltBytes) return fail("Chromium 转移封装密钥派生失败");
  auto key = crypto::derive_argon2id(password, salt,
                                     {.memory_kib = static_cast<std::uint32_t>(kEnvelopeKdfMemoryKib),
                                      .iterations = static_cast<std::uint32_t>(kEnvelopeKdfIterations),
                                      .lanes = 1},
                                     kEnvelopeKeyBytes);
  if (!key) return fail("Chromium 转移封装密钥派生失败");
  return std::move(*key);
}

std::string envelope_key_verifier(const SecretBuffer& key) {
  Sha256 h;
  h.update(kEnvelopeKeyVerifierLabel);
  // The explicit length 1 matters: built from the literal alone, the view would stop at the NUL
  // and be empty, and the separator would drop out of the hash.
  h.update(std::string_view("\0", 1));
  h.update(key.view());
  auto digest = h.finish();
  return hex_upper(std::span<const std::uint8_t>(digest));
}

std::string random_upper_hex(std::size_t bytes) {
  ensure_sodium();
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string out = hex_upper(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  sodium_memzero(raw.data(), raw.size());
  return out;
}

// Adds one for a remainder instead of rounding up before dividing, which could wrap near the
// 64-bit limit. 0 bytes give 0 chunks, 1048576 give 1 and 1048577 give 2.
std::uint64_t envelope_chunk_count(std::uint64_t p) { return p / kEnvelopeChunkBytes + (p % kEnvelopeChunkBytes ? 1 : 0); }

// A chunk costs 20 extra bytes, a 4-byte length and a 16-byte tag, and the file has 12 more fixed
// bytes. For p = 1048577 and h = 500: 2 chunks, 40 + 1048577 + 500 + 12 = 1049129. Each sum is
// tested against the maximum before it is made.
Result<std::uint64_t> envelope_encrypted_bytes(std::uint64_t p, std::uint64_t h) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = envelope_chunk_count(p);
  if (n > max / 20) return fail("Chromium 转移封装密文容量溢出");
  std::uint64_t size = 20 * n;
  if (size > max - p) return fail("Chromium 转移封装密文容量溢出");
  size += p;
  if (h > max - 12 || size > max - (h + 12)) return fail("Chromium 转移封装密文容量溢出");
  return size + h + 12;
}

namespace {

// A short write continues with the remaining bytes and an interrupted one is retried. A return of
// 0 counts as failure, so the loop cannot spin without progress.
bool write_fully(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool EnvelopeOutput::write(const std::uint8_t* bytes, std::size_t size) {
  // A large piece bypasses the buffer, but the buffered bytes must go out first to keep the order:
  // a chunk's 4-byte length waits here until its ciphertext arrives.
  if (size >= buffer_.size()) {
    if (!flush() || !write_fully(fd_, bytes, size)) return false;
    written_ += size;
    return true;
  }
  if (fill_ + size > buffer_.size() && !flush()) return false;
  std::memcpy(buffer_.data() + fill_, bytes, size);
  fill_ += size;
  // Counts accepted bytes, including those still in the buffer, so it matches the file only after
  // a successful flush().
  written_ += size;
  return true;
}

bool EnvelopeOutput::flush() {
  if (fill_ == 0) return true;
  bool done = write_fully(fd_, buffer_.data(), fill_);
  // Reset even when the write failed: the bytes are not retried, so the first false has to end the
  // stream.
  fill_ = 0;
  return done;
}

EnvelopeChunkSealer::EnvelopeChunkSealer(std::span<const std::uint8_t, kEnvelopeNoncePrefixBytes> nonce_prefix,
                                         std::string header_bytes, SecretBuffer key, EnvelopeOutput& output)
    : header_bytes_(std::move(header_bytes)),
      key_(std::move(key)),
      output_(output),
      staging_(kEnvelopeChunkBytes),
      ciphertext_(kEnvelopeChunkBytes + kEnvelopeTagBytes) {
  std::memcpy(nonce_prefix_.data(), nonce_prefix.data(), kEnvelopeNoncePrefixBytes);
}

EnvelopeChunkSealer::~EnvelopeChunkSealer() {
  staging_.wipe();
  ciphertext_.wipe();
  key_.wipe();
}

Status encrypt_envelope_chunk(EnvelopeChunkSealer& s, std::uint8_t* plaintext, std::size_t length) {
  // An empty chunk writes no frame and uses no index, in line with envelope_chunk_count(0) being
  // 0.
  if (length == 0) return ok();
  if (!s.valid() || length > kEnvelopeChunkBytes) return fail("Chromium 转移封装分块加密失败");
  auto l32 = static_cast<std::uint32_t>(length);
  if (!crypto::seal_chunk(s.key_, s.nonce_prefix_, s.header_bytes_, s.counter_, plaintext, l32, s.ciphertext_.data()))
    return fail("Chromium 转移封装分块加密失败");
  const std::size_t sealed = length + kEnvelopeTagBytes;
  std::uint8_t frame_length[4];
  // Stores the plaintext length, without the tag, low byte first: 1048576 becomes 00 00 10 00.
  for (int i = 0; i < 4; ++i) frame_length[i] = static_cast<std::uint8_t>((l32 >> (8 * i)) & 0xff);
  bool written = s.output_.write(frame_length, 4) && s.output_.write(s.ciphertext_.data(), sealed);
  sodium_memzero(s.ciphertext_.data(), sealed);
  sodium_memzero(plaintext, length);
  if (!written) return fail("Chromium 转移封装密文写入失败");
  // Tested before the increment, since wrapping to 0 would reuse a nonce under the same key. The
  // chunk with the highest index is already written when this fails.
  if (s.counter_ == std::numeric_limits<std::uint64_t>::max()) return fail("Chromium 转移封装分块计数溢出");
  ++s.counter_;
  return ok();
}

Status append_envelope_plaintext(EnvelopeChunkSealer& s, std::span<const std::uint8_t> bytes) {
  if (!s.valid()) return fail("Chromium 转移封装分块加密失败");
  while (!bytes.empty()) {
    // With 1048570 bytes staged and 10 arriving, 6 complete the chunk, it is sealed, and the other
    // 4 start the next one.
    std::size_t take = std::min(bytes.size(), kEnvelopeChunkBytes - s.fill_);
    std::memcpy(s.staging_.data() + s.fill_, bytes.data(), take);
    s.fill_ += take;
    bytes = bytes.subspan(take);
    if (s.fill_ == kEnvelopeChunkBytes) {
      TRY(encrypt_envelope_chunk(s, s.staging_.data(), kEnvelopeChunkBytes));
      s.fill_ = 0;
    }
  }
  return ok();
}

Status EnvelopeChunkSealer::finish() {
  if (!valid()) return fail("Chromium 转移封装分块加密失败");
  std::size_t length = fill_;
  TRY(encrypt_envelope_chunk(*this, staging_.data(), length));
  fill_ = 0;
  return ok();
}

// A wrong password, changed header bytes, a chunk moved to another index and damaged ciphertext
// all end in the same error. The length is not checked here, so the caller must size both buffers
// for it.
Status open_envelope_chunk(const SecretBuffer& key, std::span<const std::uint8_t, kEnvelopeNoncePrefixBytes> nonce_prefix,
                           std::string_view header_bytes, std::uint64_t index, std::uint32_t length,
                           const std::uint8_t* sealed, std::uint8_t* plaintext) {
  if (!crypto::open_chunk(key, nonce_prefix, header_bytes, index, length, sealed, plaintext))
    return fail(std::string(kEnvelopeAuthenticationFailed));
  return ok();
}

}  // namespace dovevid::chromium_build_envelope
