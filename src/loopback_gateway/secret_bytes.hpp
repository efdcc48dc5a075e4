#pragma once
// Bytes that held a secret (a user name, a password, their Basic value, a request carrying it). The buffer is
// allocated once at its final capacity, so no growth leaves an unwiped copy behind, and it is overwritten with
// zeros before it is released, on every path. std::string is never used for these: its copies cannot be wiped.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace dovevid::loopback_gateway {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t capacity);
  static SecretBytes copy_of(std::span<const std::uint8_t> bytes);
  static SecretBytes copy_of(std::string_view bytes);
  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  // Appends within the capacity; false (and nothing appended) when the bytes do not fit.
  bool append(std::span<const std::uint8_t> bytes);
  bool append(std::string_view bytes);
  bool push_back(std::uint8_t byte);
  void wipe();  // zeros and size 0; the capacity stays

  const std::uint8_t* data() const { return data_.get(); }
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites with zeros in a way the compiler does not drop.
void wipe_bytes(void* data, std::size_t size);

}  // namespace dovevid::loopback_gateway
