/*
 * Hands blocks from a calling thread to one worker thread that runs SHA-256 over them. A block
 * takes a free slot, is queued, hashed and wiped, and its slot returns to the free list; an end
 * marker in the same queue closes a digest. One mutex guards the queue, free list, results and
 * stop flag, while slot bytes are touched outside it by whoever holds the slot index.
 */
#include "chromium_build_envelope/block_hasher.hpp"

#include <sodium.h>

#include <cstring>
#include <memory>

#include "base/digest.hpp"
#include "base/encoding.hpp"

namespace dovevid::chromium_build_envelope {

BlockHasher::BlockHasher() {
  for (std::size_t i = 0; i < kSlots; ++i) {
    slots_.emplace_back(kSlotBytes);
    // One failed slot marks the whole hasher invalid, yet the worker still starts, so the
    // destructor always has a thread to join.
    if (!slots_.back().valid()) valid_ = false;
    free_.push_back(i);
  }
  worker_ = std::thread([this] { run(); });
}

BlockHasher::~BlockHasher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  worker_.join();
}

void BlockHasher::feed(const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    // 150000 bytes go out as 65536, 65536 and 18928.
    std::size_t take = std::min(size, kSlotBytes);
    std::size_t slot;
    {
      std::unique_lock lock(mutex_);
      // With all 32 slots queued the caller blocks here, which caps waiting data at 2 MiB.
      space_.wait(lock, [&] { return !free_.empty(); });
      slot = free_.back();
      free_.pop_back();
    }
    std::memcpy(slots_[slot].data(), bytes, take);
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(Item{slot, take, false});
    }
    work_.notify_one();
    bytes += take;
    size -= take;
  }
}

void BlockHasher::end_file() {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{0, 0, true});
  }
  work_.notify_one();
}

std::string BlockHasher::next_digest() {
  std::unique_lock lock(mutex_);
  space_.wait(lock, [&] { return !results_.empty(); });
  std::string out = std::move(results_.front());
  results_.pop_front();
  return out;
}

std::string BlockHasher::finish() {
  end_file();
  return next_digest();
}

void BlockHasher::run() {
  auto sha = std::make_unique<Sha256>();
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // Stop takes effect only once the queue is empty, so queued blocks are still hashed and wiped.
    if (queue_.empty()) return;
    Item item = queue_.front();
    queue_.pop_front();
    lock.unlock();
    std::string digest;
    if (item.end) {
      auto d = sha->finish();
      digest = hex_upper(std::span<const std::uint8_t>(d));
      sha = std::make_unique<Sha256>();
    } else {
      sha->update(std::string_view(reinterpret_cast<const char*>(slots_[item.slot].data()), item.size));
      sodium_memzero(slots_[item.slot].data(), item.size);
    }
    lock.lock();
    if (item.end) results_.push_back(std::move(digest));
    else free_.push_back(item.slot);
    space_.notify_one();
  }
}

}  // namespace dovevid::chromium_build_envelope
