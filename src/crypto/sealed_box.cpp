/*
 * Makes X25519 key pairs and seals and opens anonymous boxes with libsodium. Each function starts
 * the library first, checks sizes before handing over raw pointers, and turns a refusal into an
 * empty optional. Secret keys and opened messages stay in secret memory, while boxes and public
 * keys use ordinary containers.
 */
#include "crypto/sealed_box.hpp"

#include <sodium.h>

namespace dovevid::crypto {

// The header states these sizes without including libsodium; a mismatch stops the build here.
static_assert(crypto_box_PUBLICKEYBYTES == kBoxPublicKeyBytes);
static_assert(crypto_box_SECRETKEYBYTES == kBoxSecretKeyBytes);
static_assert(crypto_box_SEALBYTES == kSealedBoxOverheadBytes);

std::optional<BoxKeyPair> generate_box_key_pair() {
  if (!ensure_sodium()) return std::nullopt;
  BoxKeyPair pair;
  pair.secret_key = SecretBuffer(kBoxSecretKeyBytes);
  if (!pair.secret_key.valid() || crypto_box_keypair(pair.public_key.data(), pair.secret_key.data()) != 0)
    return std::nullopt;
  // The library filled the memory directly, so the used size has to be set afterwards.
  pair.secret_key.resize(kBoxSecretKeyBytes);
  return pair;
}

std::optional<BoxPublicKey> box_public_key(const SecretBuffer& secret_key) {
  if (secret_key.size() != kBoxSecretKeyBytes || !ensure_sodium()) return std::nullopt;
  BoxPublicKey out{};
  if (crypto_scalarmult_base(out.data(), secret_key.data()) != 0) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> seal_box(std::span<const std::uint8_t> message, const BoxPublicKey& recipient) {
  // Keeps the sum below from wrapping to a box too small for the message.
  if (!ensure_sodium() || message.size() > SIZE_MAX - kSealedBoxOverheadBytes) return std::nullopt;
  std::vector<std::uint8_t> box(message.size() + kSealedBoxOverheadBytes);
  if (crypto_box_seal(box.data(), message.data(), message.size(), recipient.data()) != 0) return std::nullopt;
  return box;
}

std::optional<SecretBuffer> open_box(std::span<const std::uint8_t> box, const BoxPublicKey& public_key,
                                     const SecretBuffer& secret_key) {
  // Without the lower bound, a 47-byte box would make the subtraction below wrap to a huge size.
  if (!ensure_sodium() || secret_key.size() != kBoxSecretKeyBytes || box.size() < kSealedBoxOverheadBytes)
    return std::nullopt;
  SecretBuffer message(box.size() - kSealedBoxOverheadBytes);
  if (!message.valid() ||
      crypto_box_seal_open(message.data(), box.data(), box.size(), public_key.data(), secret_key.data()) != 0)
    return std::nullopt;
  message.resize(box.size() - kSealedBoxOverheadBytes);
  return message;
}

}  // namespace dovevid::crypto
