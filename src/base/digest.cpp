/*
 * Computes SHA-256 through OpenSSL, either piece by piece with a Sha256 object or in one call, and
 * builds labelled digests on top. An object is initialised by its constructor, takes updates in
 * order and is finished once. The labelled overloads all end in the span version, so the framing
 * is defined in one place. Both routes share one algorithm handle.
 */
#include "base/digest.hpp"

#include <openssl/evp.h>

#include "base/encoding.hpp"

namespace dovevid {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

namespace {
// Fetched once: an implicit fetch on every initialisation costs more than hashing a short record.
const EVP_MD* sha256_method() {
  // A function-local static is initialised once even with several threads, and it is kept for the
  // life of the process. If the fetch yields null, the built-in method is used.
  static EVP_MD* method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method ? method : EVP_sha256();
}
}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, sha256_method(), nullptr);
}

// Defined here because unique_ptr needs the complete State type to delete it.
Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

void Sha256::update_u64_le(std::uint64_t value) {
  unsigned char b[8];
  // Shifting makes the byte order independent of the machine: 258 gives 02 01 and six zeros.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
  EVP_DigestUpdate(state_->ctx, b, 8);
}

void Sha256::update_u64_be(std::uint64_t value) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(value >> (8 * (7 - i)));
  EVP_DigestUpdate(state_->ctx, b, 8);
}

// The context takes no more data after this, and the class offers no restart, so each message
// needs a new object.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_method(), nullptr);
  return out;
}

std::string sha256_lower_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }
std::string sha256_upper_hex(std::string_view bytes) { return hex_upper(sha256(bytes)); }

std::string labeled_sha256_hex(std::string_view label, std::span<const std::string_view> parts) {
  Sha256 h;
  h.update(label);
  for (std::string_view part : parts) {
    h.update_u64_le(part.size());
    h.update(part);
  }
  return hex_upper(h.finish());
}

std::string labeled_sha256_hex(std::string_view label, std::initializer_list<std::string_view> parts) {
  return labeled_sha256_hex(label, std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string labeled_sha256_hex(std::string_view label, const std::vector<std::string>& parts) {
  // The views borrow the strings' bytes and live only for this call.
  std::vector<std::string_view> views(parts.begin(), parts.end());
  return labeled_sha256_hex(label, std::span<const std::string_view>(views));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered with OR, and volatile keeps the compiler from leaving the loop at the
  // first mismatch.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference = difference | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return difference == 0;
}

}  // namespace dovevid
