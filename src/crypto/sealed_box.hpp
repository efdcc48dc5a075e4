#pragma once
// Sealed boxes (libsodium's crypto_box_seal): a message for the holder of an X25519 key pair, from a sender
// who stays anonymous. The box is the sender's one-time public key followed by the XSalsa20-Poly1305
// ciphertext; 48 bytes longer than the message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/secret_buffer.hpp"

namespace dovevid::crypto {

inline constexpr std::size_t kBoxPublicKeyBytes = 32;
inline constexpr std::size_t kBoxSecretKeyBytes = 32;
inline constexpr std::size_t kSealedBoxOverheadBytes = 48;

using BoxPublicKey = std::array<std::uint8_t, kBoxPublicKeyBytes>;

struct BoxKeyPair {
  BoxPublicKey public_key{};
  SecretBuffer secret_key;  // 32 bytes
};

// None when libsodium cannot start or the secret memory cannot be had.
std::optional<BoxKeyPair> generate_box_key_pair();
// The public key of a 32-byte secret key; none for another size.
std::optional<BoxPublicKey> box_public_key(const SecretBuffer& secret_key);

// None when the library refuses (it does not for any message that fits in memory).
std::optional<std::vector<std::uint8_t>> seal_box(std::span<const std::uint8_t> message, const BoxPublicKey& recipient);
// The message in secret memory; none when the box is not for this key pair or was altered.
std::optional<SecretBuffer> open_box(std::span<const std::uint8_t> box, const BoxPublicKey& public_key,
                                     const SecretBuffer& secret_key);

}  // namespace dovevid::crypto
