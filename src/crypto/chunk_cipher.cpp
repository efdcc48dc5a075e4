/*
 * Encrypts and decrypts one chunk at a time with XChaCha20-Poly1305, keeping no state between
 * calls. Both directions derive the nonce and the associated data through the same helper, so a
 * chunk opens only with the key, nonce prefix, header, index and length it was sealed with. A
 * chunk moved to another position or put under another header therefore fails authentication.
 */
#include "crypto/chunk_cipher.hpp"

#include <sodium.h>

#include <cstring>
#include <string>

namespace dovevid::crypto {
namespace {

// Low byte first on any host: 258 in 4 bytes becomes 02 01 00 00. The count must not exceed 8, the
// width of the value.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The index makes the nonce differ between chunks under one prefix. Sealing different plaintexts
// with the same key, prefix and index would repeat a nonce, which breaks the cipher's protection.
void chunk_binding(ChunkNoncePrefix prefix, std::string_view header, std::uint64_t index, std::uint32_t length,
                   std::uint8_t (&nonce)[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES], std::string& associated) {
  static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kChunkNoncePrefixBytes + 8);
  std::memcpy(nonce, prefix.data(), kChunkNoncePrefixBytes);
  for (int i = 0; i < 8; ++i) nonce[kChunkNoncePrefixBytes + i] = static_cast<std::uint8_t>((index >> (8 * i)) & 0xff);
  // 12 is the 8-byte index plus the 4-byte length: a 20-byte header gives 32 bytes.
  associated.reserve(header.size() + 12);
  associated.assign(header);
  put_le(associated, index, 8);
  put_le(associated, length, 4);
}

}  // namespace

bool seal_chunk(const SecretBuffer& key, ChunkNoncePrefix nonce_prefix, std::string_view header_bytes,
                std::uint64_t index, const std::uint8_t* plaintext, std::uint32_t length, std::uint8_t* sealed) {
  static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kChunkKeyBytes);
  static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kChunkTagBytes);
  if (key.size() != kChunkKeyBytes || !ensure_sodium()) return false;
  std::uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
  std::string associated;
  chunk_binding(nonce_prefix, header_bytes, index, length, nonce, associated);
  unsigned long long written = 0;
  // The output needs room for the plaintext length plus the tag. The null argument is the secret
  // nonce, which this construction does not use.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed, &written, plaintext, length,
                                                 reinterpret_cast<const unsigned char*>(associated.data()),
                                                 associated.size(), nullptr, nonce, key.data()) != 0 ||
      written != static_cast<unsigned long long>(length) + kChunkTagBytes) {
    sodium_memzero(sealed, static_cast<std::size_t>(length) + kChunkTagBytes);
    return false;
  }
  return true;
}

bool open_chunk(const SecretBuffer& key, ChunkNoncePrefix nonce_prefix, std::string_view header_bytes,
                std::uint64_t index, std::uint32_t length, const std::uint8_t* sealed, std::uint8_t* plaintext) {
  if (key.size() != kChunkKeyBytes || !ensure_sodium()) return false;
  std::uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
  std::string associated;
  chunk_binding(nonce_prefix, header_bytes, index, length, nonce, associated);
  unsigned long long opened = 0;
  // The length is that of the plaintext; the tag is added here.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext, &opened, nullptr, sealed,
                                                 static_cast<unsigned long long>(length) + kChunkTagBytes,
                                                 reinterpret_cast<const unsigned char*>(associated.data()),
                                                 associated.size(), nonce, key.data()) != 0 ||
      opened != length) {
    // Clears the output so that a caller ignoring the result finds no unauthenticated plaintext.
    sodium_memzero(plaintext, length);
    return false;
  }
  return true;
}

}  // namespace dovevid::crypto
