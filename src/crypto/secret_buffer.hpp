#pragma once
// Secret memory: passwords, passphrases, tokens and keys live in buffers from sodium_malloc (guard pages on
// both sides, locked so they are never swapped out, left out of core dumps) that are zeroed over their whole
// capacity before they are freed. A buffer never grows: it is made with the room its secret needs, so no
// reallocation can leave a copy behind. Move-only; a move hands the memory over without copying it.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dovevid::crypto {

// libsodium's one-time start; false when it cannot start.
bool ensure_sodium();

class SecretBuffer {
 public:
  SecretBuffer() = default;
  // Room for `capacity` bytes, zeroed; an empty buffer (valid() false) when the allocation fails.
  explicit SecretBuffer(std::size_t capacity);
  // A copy of `text`, with exactly its room.
  explicit SecretBuffer(std::string_view text);
  ~SecretBuffer();
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  bool valid() const { return data_ != nullptr; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Sets the used length, at most the capacity.
  void resize(std::size_t size);
  // Appends without growing past the room; false (and nothing appended) when it would have to grow.
  bool append(char c);
  bool append(std::string_view bytes);
  // Zeroes the whole capacity and sets the size to 0; the room stays.
  void wipe();
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // The bytes followed by a zero byte (one byte of room beyond the capacity is always kept for it), for
  // interfaces that take C strings.
  const char* c_str() const { return data_ ? reinterpret_cast<const char*>(data_) : ""; }
  bool operator==(std::string_view other) const { return view() == other; }

 private:
  void release();
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A secret that is text (UTF-8): the same buffer.
using SecretText = SecretBuffer;

}  // namespace dovevid::crypto
