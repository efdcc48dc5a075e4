#include "base/digest.hpp"

#include <openssl/evp.h>

#include "base/encoding.hpp"

namespace dovevid {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

void Sha256::update_u64_le(std::uint64_t value) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
  EVP_DigestUpdate(state_->ctx, b, 8);
}

void Sha256::update_u64_be(std::uint64_t value) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(value >> (8 * (7 - i)));
  EVP_DigestUpdate(state_->ctx, b, 8);
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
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
  std::vector<std::string_view> views(parts.begin(), parts.end());
  return labeled_sha256_hex(label, std::span<const std::string_view>(views));
}

}  // namespace dovevid
