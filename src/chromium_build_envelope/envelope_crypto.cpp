#include "chromium_build_envelope/envelope_crypto.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/text.hpp"

namespace dovevid::chromium_build_envelope {

bool ensure_sodium() {
  static int started = -1;
  static std::once_flag once;
  std::call_once(once, [] { started = sodium_init(); });
  return started >= 0;
}

SecretBuffer::SecretBuffer(std::size_t capacity) {
  if (!ensure_sodium()) return;
  void* p = sodium_malloc(capacity == 0 ? 1 : capacity);
  if (p == nullptr) return;
  data_ = static_cast<std::uint8_t*>(p);
  capacity_ = capacity;
  sodium_memzero(data_, capacity_);
}

SecretBuffer::~SecretBuffer() { release(); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

void SecretBuffer::wipe() {
  if (data_ != nullptr) sodium_memzero(data_, capacity_);
  size_ = 0;
}

void SecretBuffer::release() {
  if (data_ == nullptr) return;
  sodium_memzero(data_, capacity_);
  sodium_free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

SecretText secret_text(std::string_view text) {
  SecretText out(text.size());
  if (!out.valid()) return out;
  std::memcpy(out.data(), text.data(), text.size());
  out.resize(text.size());
  return out;
}

Status check_envelope_password(std::string_view password) {
  auto characters = code_point_count(password);
  if (password.size() > 256 || !characters || *characters < 12)
    return fail(fmt::format("Chromium 转移封装密码需至少 {} 个字符且不超过 {} 字节", 12, 256));
  for (char c : password)
    if (c == '\0' || c == '\n' || c == '\r') return fail("Chromium 转移封装密码包含不允许的控制字符");
  return ok();
}

Result<SecretBuffer> derive_envelope_key(std::string_view password, std::span<const std::uint8_t> salt) {
  TRY(check_envelope_password(password));
  SecretBuffer key(kEnvelopeKeyBytes);
  if (!key.valid() || salt.size() != crypto_pwhash_SALTBYTES) return fail("Chromium 转移封装密钥派生失败");
  if (crypto_pwhash(key.data(), kEnvelopeKeyBytes, password.data(), password.size(), salt.data(),
                    kEnvelopeKdfIterations, kEnvelopeKdfMemoryKib * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    key.wipe();
    return fail("Chromium 转移封装密钥派生失败");
  }
  key.resize(kEnvelopeKeyBytes);
  return key;
}

std::string envelope_key_verifier(const SecretBuffer& key) {
  Sha256 h;
  h.update(kEnvelopeKeyVerifierLabel);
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

std::uint64_t envelope_chunk_count(std::uint64_t p) { return p / kEnvelopeChunkBytes + (p % kEnvelopeChunkBytes ? 1 : 0); }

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

void put_u64_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u32_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Nonce: the prefix, then the index (little-endian). Associated data: the header bytes, the index, the length.
void chunk_binding(std::span<const std::uint8_t, kEnvelopeNoncePrefixBytes> prefix, std::string_view header,
                   std::uint64_t index, std::uint32_t length, std::uint8_t (&nonce)[24], std::string& associated) {
  std::memcpy(nonce, prefix.data(), kEnvelopeNoncePrefixBytes);
  for (int i = 0; i < 8; ++i) nonce[16 + i] = static_cast<std::uint8_t>((index >> (8 * i)) & 0xff);
  associated.assign(header);
  put_u64_le(associated, index);
  put_u32_le(associated, length);
}

}  // namespace

bool EnvelopeOutput::write(const std::uint8_t* bytes, std::size_t size) {
  if (size >= buffer_.size()) {
    if (!flush() || !write_fully(fd_, bytes, size)) return false;
    written_ += size;
    return true;
  }
  if (fill_ + size > buffer_.size() && !flush()) return false;
  std::memcpy(buffer_.data() + fill_, bytes, size);
  fill_ += size;
  written_ += size;
  return true;
}

bool EnvelopeOutput::flush() {
  if (fill_ == 0) return true;
  bool done = write_fully(fd_, buffer_.data(), fill_);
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
  if (length == 0) return ok();
  if (!s.valid() || length > kEnvelopeChunkBytes) return fail("Chromium 转移封装分块加密失败");
  std::uint8_t nonce[24];
  auto l32 = static_cast<std::uint32_t>(length);
  chunk_binding(s.nonce_prefix_, s.header_bytes_, s.counter_, l32, nonce, s.associated_);
  unsigned long long sealed = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          s.ciphertext_.data(), &sealed, plaintext, length, reinterpret_cast<const unsigned char*>(s.associated_.data()),
          s.associated_.size(), nullptr, nonce, s.key_.data()) != 0 ||
      sealed != length + kEnvelopeTagBytes) {
    sodium_memzero(s.ciphertext_.data(), length + kEnvelopeTagBytes);
    return fail("Chromium 转移封装分块加密失败");
  }
  std::uint8_t frame_length[4];
  for (int i = 0; i < 4; ++i) frame_length[i] = static_cast<std::uint8_t>((l32 >> (8 * i)) & 0xff);
  bool written = s.output_.write(frame_length, 4) && s.output_.write(s.ciphertext_.data(), sealed);
  sodium_memzero(s.ciphertext_.data(), sealed);
  sodium_memzero(plaintext, length);
  if (!written) return fail("Chromium 转移封装密文写入失败");
  if (s.counter_ == std::numeric_limits<std::uint64_t>::max()) return fail("Chromium 转移封装分块计数溢出");
  ++s.counter_;
  return ok();
}

Status append_envelope_plaintext(EnvelopeChunkSealer& s, std::span<const std::uint8_t> bytes) {
  if (!s.valid()) return fail("Chromium 转移封装分块加密失败");
  while (!bytes.empty()) {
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

Status open_envelope_chunk(const SecretBuffer& key, std::span<const std::uint8_t, kEnvelopeNoncePrefixBytes> nonce_prefix,
                           std::string_view header_bytes, std::uint64_t index, std::uint32_t length,
                           const std::uint8_t* sealed, std::uint8_t* plaintext) {
  if (key.size() != kEnvelopeKeyBytes) return fail(std::string(kEnvelopeAuthenticationFailed));
  std::uint8_t nonce[24];
  std::string associated;
  chunk_binding(nonce_prefix, header_bytes, index, length, nonce, associated);
  unsigned long long opened = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext, &opened, nullptr, sealed,
                                                 static_cast<unsigned long long>(length) + kEnvelopeTagBytes,
                                                 reinterpret_cast<const unsigned char*>(associated.data()),
                                                 associated.size(), nonce, key.data()) != 0 ||
      opened != length) {
    sodium_memzero(plaintext, length);
    return fail(std::string(kEnvelopeAuthenticationFailed));
  }
  return ok();
}

}  // namespace dovevid::chromium_build_envelope
