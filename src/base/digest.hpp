#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovevid {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 (OpenSSL underneath).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void update_u64_le(std::uint64_t value);
  void update_u64_be(std::uint64_t value);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view bytes);
std::string sha256_lower_hex(std::string_view bytes);
std::string sha256_upper_hex(std::string_view bytes);
// Equal length and equal bytes, in a time that does not depend on where two texts of that length differ
// (for secrets and their digests).
bool constant_time_equal(std::string_view a, std::string_view b);

// SHA-256 over the label's bytes, then for each part its length as an unsigned 64-bit little-endian integer
// and its bytes; 64 upper-case hex digits.
std::string labeled_sha256_hex(std::string_view label, std::span<const std::string_view> parts);
std::string labeled_sha256_hex(std::string_view label, std::initializer_list<std::string_view> parts);
std::string labeled_sha256_hex(std::string_view label, const std::vector<std::string>& parts);

}  // namespace dovevid
