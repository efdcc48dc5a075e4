#pragma once
// SHA-256 on a helper thread: the caller hands over the same blocks it encrypts or writes and marks each
// file's end; the digests come back in file order, so hashing overlaps the cipher instead of adding to it and
// the caller never waits at a file boundary. Blocks are copied into locked slots that are wiped as soon as
// they are hashed (they may hold plaintext).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chromium_build_envelope/envelope_crypto.hpp"

namespace dovevid::chromium_build_envelope {

class BlockHasher {
 public:
  BlockHasher();
  ~BlockHasher();
  BlockHasher(const BlockHasher&) = delete;
  BlockHasher& operator=(const BlockHasher&) = delete;

  // False when the slots could not be allocated.
  bool valid() const { return valid_; }
  void feed(const std::uint8_t* bytes, std::size_t size);
  // Ends the current file; its digest joins the results in order.
  void end_file();
  // The next file's digest (64 upper-case hex digits), waiting for it.
  std::string next_digest();
  // The digest of everything fed since the last file end (end_file then next_digest).
  std::string finish();

 private:
  static constexpr std::size_t kSlotBytes = 65536;
  static constexpr std::size_t kSlots = 32;
  struct Item {
    std::size_t slot = 0;
    std::size_t size = 0;
    bool end = false;
  };
  void run();

  std::mutex mutex_;
  std::condition_variable work_;   // the helper waits for blocks
  std::condition_variable space_;  // the caller waits for a free slot or a digest
  std::deque<Item> queue_;
  std::vector<std::size_t> free_;
  std::vector<SecretBuffer> slots_;
  std::deque<std::string> results_;
  bool stop_ = false;
  bool valid_ = true;
  std::thread worker_;
};

}  // namespace dovevid::chromium_build_envelope
