/*
 * Keeps secrets in one fixed buffer that is zeroed over its whole capacity before release. Appends
 * never reallocate, and moves hand the buffer over without copying it.
 */
#include "loopback_gateway/secret_bytes.hpp"

#include <sodium.h>

#include <cstring>

namespace dovevid::loopback_gateway {

void wipe_bytes(void* data, std::size_t size) {
  if (data && size) sodium_memzero(data, size);
}

SecretBytes::SecretBytes(std::size_t capacity)
    : data_(capacity ? new std::uint8_t[capacity]() : nullptr), capacity_(capacity) {}

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
  SecretBytes s(bytes.size());
  s.append(bytes);
  return s;
}

SecretBytes SecretBytes::copy_of(std::string_view bytes) {
  return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Zeroing the source's capacity makes later non-empty appends to it fail instead of writing
// through null.
SecretBytes::SecretBytes(SecretBytes&& o) noexcept
    : data_(std::move(o.data_)), size_(o.size_), capacity_(o.capacity_) {
  o.size_ = o.capacity_ = 0;
}

// The old buffer is wiped before its release; without the self-check, self-assignment would erase
// the secret.
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe_bytes(data_.get(), capacity_);
    data_ = std::move(o.data_);
    size_ = o.size_;
    capacity_ = o.capacity_;
    o.size_ = o.capacity_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe_bytes(data_.get(), capacity_); }

bool SecretBytes::append(std::span<const std::uint8_t> bytes) {
  // Subtracting cannot wrap, as size_ never exceeds capacity_: with 6 of 8 used, 3 bytes are
  // refused.
  if (bytes.size() > capacity_ - size_) return false;
  if (!bytes.empty()) std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

bool SecretBytes::append(std::string_view bytes) {
  return append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool SecretBytes::push_back(std::uint8_t byte) { return append(std::span(&byte, 1)); }

void SecretBytes::wipe() {
  wipe_bytes(data_.get(), capacity_);
  size_ = 0;
}

}  // namespace dovevid::loopback_gateway
