#pragma once
// XChaCha20-Poly1305 over a stream cut into chunks, each chunk bound to the stream's header and to its place:
// the 24-byte nonce is a 16-byte per-stream prefix followed by the chunk index (64 bits, little-endian), and
// the associated data is the header's stored bytes followed by the index (64 bits) and the chunk's plaintext
// length (32 bits), both little-endian. A chunk moved to another index, another stream or another header, or
// cut short, no longer opens.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/secret_buffer.hpp"

namespace dovevid::crypto {

inline constexpr std::size_t kChunkKeyBytes = 32;
inline constexpr std::size_t kChunkTagBytes = 16;
inline constexpr std::size_t kChunkNoncePrefixBytes = 16;

using ChunkNoncePrefix = std::span<const std::uint8_t, kChunkNoncePrefixBytes>;

// Seals `length` bytes of `plaintext` into `sealed` (length + 16 bytes: ciphertext, then tag). False when the
// key is not 32 bytes or the library refuses; `sealed` is zeroed then.
bool seal_chunk(const SecretBuffer& key, ChunkNoncePrefix nonce_prefix, std::string_view header_bytes,
                std::uint64_t index, const std::uint8_t* plaintext, std::uint32_t length, std::uint8_t* sealed);

// Opens chunk `index`: `sealed` holds length + 16 bytes, `plaintext` receives `length` bytes. False when the
// tag does not verify (wrong key, header, index, length or bytes); `plaintext` is zeroed then.
bool open_chunk(const SecretBuffer& key, ChunkNoncePrefix nonce_prefix, std::string_view header_bytes,
                std::uint64_t index, std::uint32_t length, const std::uint8_t* sealed, std::uint8_t* plaintext);

}  // namespace dovevid::crypto
