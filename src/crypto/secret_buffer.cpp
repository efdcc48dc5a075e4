/*
 * Owns secret bytes in a libsodium allocation that always has one byte more than its capacity, for
 * a terminating zero. Construction fixes the room, append and resize move the used size within it,
 * and release zeroes and frees it. A failed allocation or a move leaves a null pointer with both
 * sizes 0, a state the other methods accept.
 */
#include "crypto/secret_buffer.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>

namespace dovevid::crypto {

bool ensure_sodium() {
  static int started = -1;
  static std::once_flag once;
  // sodium_init returns 0 or 1 when the library is usable and -1 when it is not. The result is
  // kept, so a failed start is not tried again.
  std::call_once(once, [] { started = sodium_init(); });
  return started >= 0;
}

SecretBuffer::SecretBuffer(std::size_t capacity) {
  // The largest size would wrap to 0 when the terminator's byte is added.
  if (!ensure_sodium() || capacity == static_cast<std::size_t>(-1)) return;
  void* p = sodium_malloc(capacity + 1);
  if (p == nullptr) return;
  data_ = static_cast<std::uint8_t*>(p);
  capacity_ = capacity;
  // sodium_malloc does not return zeroed memory.
  sodium_memzero(data_, capacity_ + 1);
}

SecretBuffer::SecretBuffer(std::string_view text) : SecretBuffer(text.size()) {
  if (!valid()) return;
  if (!text.empty()) std::memcpy(data_, text.data(), text.size());
  size_ = text.size();
}

SecretBuffer::~SecretBuffer() { release(); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  // Without this check, a self-move would free the very memory it is about to keep.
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

void SecretBuffer::resize(std::size_t size) {
  // Shrinking only moves the end: bytes after the new terminator stay in memory until they are
  // overwritten, wiped or released.
  size_ = size <= capacity_ ? size : capacity_;
  if (data_ != nullptr) data_[size_] = 0;
}

bool SecretBuffer::append(char c) { return append(std::string_view(&c, 1)); }

bool SecretBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return true;
  // Subtracting cannot wrap because the size stays within the capacity, whereas adding the two
  // lengths could.
  if (data_ == nullptr || bytes.size() > capacity_ - size_) return false;
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  data_[size_] = 0;
  return true;
}

void SecretBuffer::wipe() {
  if (data_ != nullptr) sodium_memzero(data_, capacity_ + 1);
  size_ = 0;
}

void SecretBuffer::release() {
  if (data_ == nullptr) return;
  sodium_memzero(data_, capacity_ + 1);
  sodium_free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace dovevid::crypto
