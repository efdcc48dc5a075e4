/*
 * Encrypts a payload into an envelope file and restores such a file to a folder tree, each in one
 * pass. The file holds an 8-byte magic, a 4-byte header length, the header JSON and then frames of
 * a 4-byte length, ciphertext and tag. The plaintext inside is another magic, the manifest length,
 * the manifest JSON and the file contents in manifest order. A BlockHasher digests the contents
 * alongside, and its digests are taken in the order the files were ended, so feeding, ending and
 * comparing must stay in step. Failures found in earlier files are reported before later ones.
 */
#include "chromium_build_envelope/envelope_stream.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build_envelope/block_hasher.hpp"
#include "chromium_build_envelope/envelope_crypto.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"

namespace dovevid::chromium_build_envelope {

namespace fs = std::filesystem;
using platform::FileKind;
using platform::UniqueFd;

// Called while the source file is still open, after its last read but before its digest and size
// are judged. An empty function is skipped.
std::function<void(const EnvelopePayloadFile&)> g_after_payload_file_read;
// Receives the zero-based chunk index once the chunk's bytes are written out and no earlier file
// is known to have failed.
std::function<void(std::uint64_t chunk)> g_after_chunk_decrypted;

namespace {

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  auto raw = hex_decode(text);
  if (!raw) return std::nullopt;
  return std::vector<std::uint8_t>(raw->begin(), raw->end());
}

// The byte order is fixed by shifts and does not depend on the host: 258 is stored as 02 01 00 00.
void put_u32_le(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
}
std::uint32_t get_u32_le(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Reads through a buffer; pieces larger than the buffer go straight to the file.
class EnvelopeInput {
 public:
  // The descriptor is borrowed and must stay open as long as the reader. Reading ahead moves the
  // file position past what the caller has received, so nothing else should read from the same
  // descriptor.
  explicit EnvelopeInput(int fd, std::size_t buffer = 8192) : fd_(fd), buffer_(buffer) {}
  // Fills exactly `size` bytes; false on a read error or a short file. `error` tells the two apart.
  bool read_exact(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
      if (pos_ < fill_) {
        std::size_t take = std::min(size, fill_ - pos_);
        std::memcpy(out, buffer_.data() + pos_, take);
        pos_ += take;
        out += take;
        size -= take;
        continue;
      }
      // Reached only with an empty buffer, so a direct read cannot overtake buffered bytes. For
      // 20000 bytes with 5000 buffered, those are copied first and the other 15000 go straight
      // into the caller's memory.
      if (size >= buffer_.size()) {
        ssize_t n = ::read(fd_, out, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = true;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      // A small request fills the whole buffer as far as the file allows; a short read is fine
      // because the loop comes back for the rest.
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = true;
      if (n <= 0) return false;
      pos_ = 0;
      fill_ = static_cast<std::size_t>(n);
    }
    return true;
  }
  // Stays set once a read has failed. After a false result with this still false, the file simply
  // ended.
  bool error = false;

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t fill_ = 0;
};

// A bare file name has an empty parent path, which stands for the current directory. Failure gives
// an empty descriptor instead of an error.
UniqueFd open_parent_directory(const fs::path& path) {
  auto fd = platform::open_directory_no_follow(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  return fd ? std::move(*fd) : UniqueFd();
}

// Carries on after partial writes and interruptions. A write that returns 0 counts as failure, so
// the loop cannot spin without progress.
bool write_fully(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Checks everything that can be checked from the intent before creating the file. A failure after
// that leaves the partial file on disk, where quarantine_interrupted_envelope can move it aside.
Status write_envelope_stream(const fs::path& partial_path, const EnvelopeIntent& intent,
                             const EnvelopeManifestBuild& payload, std::string_view password) {
  auto salt = decode_hex(intent.salt);
  if (!salt) return fail("Chromium 转移封装盐值无效");
  auto prefix = decode_hex(intent.nonce_prefix);
  if (!prefix) return fail("Chromium 转移封装随机数无效");
  if (prefix->size() != kEnvelopeNoncePrefixBytes) return fail("Chromium 转移封装随机数长度无效");
  auto key = TRY(derive_envelope_key(password, *salt));
  auto header = serialize_envelope_header(new_envelope_header(intent));
  if (!header) return fail("Chromium 转移封装头序列化失败");
  if (header->size() > kEnvelopeMaxHeaderBytes || sha256_upper_hex(*header) != intent.header_sha256)
    return fail("Chromium 转移封装头与持久意图不一致");

  UniqueFd dir = open_parent_directory(partial_path);
  if (!dir) return fail("Chromium 转移封装暂存文件创建失败");
  // O_EXCL makes a leftover of an earlier run an error instead of overwriting it, so the leftover
  // has to be moved away first. Mode 0600 keeps the file to its owner.
  int raw = ::openat(dir.get(), partial_path.filename().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return fail("Chromium 转移封装暂存文件创建失败");
  UniqueFd out_fd(raw);
  EnvelopeOutput out(out_fd.get());
  std::uint8_t length[4];
  put_u32_le(length, static_cast<std::uint32_t>(header->size()));
  if (!out.write(reinterpret_cast<const std::uint8_t*>(kEnvelopeMagic.data()), 8) || !out.write(length, 4) ||
      !out.write(reinterpret_cast<const std::uint8_t*>(header->data()), header->size()))
    return fail("Chromium 转移封装头写入失败");

  // The sealer writes to the same output as the header, so the frames follow it directly. The key
  // is moved in and must not be used here afterwards.
  EnvelopeChunkSealer sealer(std::span<const std::uint8_t, kEnvelopeNoncePrefixBytes>(prefix->data(), 16), *header,
                             std::move(key), out);
  BlockHasher hasher;
  if (!sealer.valid() || !hasher.valid()) return fail("Chromium 转移封装分块加密失败");
  // These 12 bytes are the ones plan_envelope_intent adds to manifest and payload when it computes
  // the plaintext size.
  std::uint8_t start[12];
  std::memcpy(start, kPayloadMagic.data(), 8);
  put_u32_le(start + 8, static_cast<std::uint32_t>(payload.manifest_json.size()));
  TRY(append_envelope_plaintext(sealer, start));
  TRY(append_envelope_plaintext(sealer, std::span<const std::uint8_t>(
                                            reinterpret_cast<const std::uint8_t*>(payload.manifest_json.data()),
                                            payload.manifest_json.size())));
  {
    SecretBuffer block(65536);
    if (!block.valid()) return fail("Chromium 转移封装源载荷读取失败");
    // File digests come back from the helper in file order; a drift found there is reported before any
    // later failure, as if each file had been checked at its end.
    std::deque<const std::string*> pending;
    // Takes one digest for each ended file, oldest first. The queue points at digests inside the
    // payload list, which must stay unchanged until it is empty.
    auto earlier_drift = [&]() -> Status {
      while (!pending.empty()) {
        const std::string* expected = pending.front();
        pending.pop_front();
        if (hasher.next_digest() != *expected) return fail("Chromium 转移封装加密期间源载荷发生漂移");
      }
      return ok();
    };
    // Covers files that were fully read only; the file in progress has no entry in the queue yet,
    // so no digest is awaited for it.
    auto failure = [&](Status message) -> Status {
      TRY(earlier_drift());
      return message;
    };
    for (const auto& item : payload.payload_files) {
      // O_NOFOLLOW refuses a link in the last component, O_NONBLOCK keeps the open from hanging on
      // a pipe, and O_NOCTTY keeps a terminal from becoming the controlling one.
      int src = ::open(item.source_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (src < 0) return failure(fail("Chromium 转移封装源载荷打开失败"));
      UniqueFd source(src);
      std::uint64_t total = 0;
      for (;;) {
        auto n = platform::read_some(source.get(), reinterpret_cast<char*>(block.data()), 65536);
        if (!n) return failure(fail("Chromium 转移封装源载荷读取失败"));
        if (*n == 0) break;
        if (total > std::numeric_limits<std::uint64_t>::max() - *n)
          return failure(fail("Chromium 转移封装源载荷容量溢出"));
        total += *n;
        // Hash and ciphertext are made from the same bytes in memory, so a matching digest speaks
        // for what was sealed and not for a separate read of the file.
        hasher.feed(block.data(), *n);
        if (auto sealed = append_envelope_plaintext(sealer, std::span<const std::uint8_t>(block.data(), *n)); !sealed)
          return failure(sealed);
      }
      if (g_after_payload_file_read) g_after_payload_file_read(item);
      // Ending the file and queueing its digest belong together and come before the size test, so
      // the hasher and the queue hold the same number of files when that test fails.
      hasher.end_file();
      pending.push_back(&item.sha256);
      // A file that grew from 100 to 130 bytes has had all 130 sealed by now; the mismatch is
      // caught here and the envelope is given up.
      if (total != item.bytes) return failure(fail("Chromium 转移封装加密期间源载荷发生漂移"));
    }
    // All digests must match before the stream is finished, so a drifted source never ends in a
    // completed envelope.
    TRY(earlier_drift());
  }
  TRY(sealer.finish());
  // The count was planned from the plaintext size, so a difference means that the stream does not
  // hold what the intent describes.
  if (sealer.counter() != intent.encrypted_chunk_count) return fail("Chromium 转移封装实际分块计数与意图不一致");
  // The output's own buffer has to be flushed first, since a sync only covers bytes already handed
  // to the kernel. The close is checked too, as some file systems report write errors only then.
  if (!out.flush() || !platform::sync_fd(out_fd.get())) return fail("Chromium 转移封装暂存文件持久化失败");
  if (!out_fd.close()) return fail("Chromium 转移封装暂存文件持久化失败");
  auto info = platform::stat_no_follow(partial_path);
  if (!info) return fail("Chromium 转移封装暂存文件容量读取失败");
  if (info->size != intent.encrypted_bytes) return fail("Chromium 转移封装暂存文件容量与意图不一致");
  // Reads the header back from disk by path. The frames are not decrypted again here.
  TRY(verify_envelope_header_digest(partial_path, intent));
  return ok();
}

// Reads only the front of the file and authenticates nothing; whether the frames belong to this
// header shows when they are opened.
Result<EnvelopeHeaderRead> read_envelope_header(const fs::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return fail("Chromium 转移封装文件打开失败");
  UniqueFd fd(raw);
  EnvelopeInput in(fd.get());
  std::uint8_t magic[8];
  if (!in.read_exact(magic, 8)) return fail("Chromium 转移封装头不完整");
  if (std::memcmp(magic, kEnvelopeMagic.data(), 8) != 0) return fail("Chromium 转移封装魔数无效");
  std::uint8_t length[4];
  if (!in.read_exact(length, 4)) return fail("Chromium 转移封装头长度不完整");
  std::uint32_t h = get_u32_le(length);
  // The length comes from the file, so it is bounded before it decides how much memory to
  // allocate.
  if (h == 0 || h > kEnvelopeMaxHeaderBytes) return fail("Chromium 转移封装头容量无效");
  std::string bytes(h, '\0');
  if (!in.read_exact(reinterpret_cast<std::uint8_t*>(bytes.data()), h)) return fail("Chromium 转移封装头不完整");
  auto header = parse_envelope_header(bytes, "Chromium 转移封装头 JSON 无效");
  if (!header) return fail(header.error());
  // The raw bytes go along with the parsed header because the digest and the opening of each chunk
  // need the exact stored encoding, not a new serialisation.
  return EnvelopeHeaderRead{std::move(*header), std::move(bytes)};
}

// Compares the fields with the intent and then the digest of the raw bytes, which also catches the
// same values written in a different encoding.
Result<std::string> verify_envelope_header_digest(const fs::path& path, const EnvelopeIntent& intent) {
  auto read = TRY(read_envelope_header(path));
  TRY(validate_envelope_header(read.header, intent));
  if (sha256_upper_hex(read.bytes) != intent.header_sha256) return fail("Chromium 转移封装头摘要不一致");
  return std::move(read.bytes);
}

// ---- Decryption

namespace {

// Returns a raw descriptor that the caller must close, or a negative value with errno set.
long openat2_beneath(int dir_fd, const std::string& relative, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.mode = mode;
  // O_NOFOLLOW guards only the last component. These flags refuse links in every component and any
  // path that would leave the starting folder, for instance through "..".
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do fd = syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Where one manifest path lands: a folder (held open) and a name in it.
struct Destination {
  UniqueFd directory;
  std::string name;
  // Serves to reopen the finished file for checking; creation goes through the directory
  // descriptor and the name.
  fs::path path;
};

// Turns manifest paths into places where something may be created, without creating anything
// itself. Both descriptors are borrowed and must outlive the object.
class Materializer {
 public:
  Materializer(const fs::path& tree_path, int tree_fd, const fs::path& receipt_path, int parent_fd)
      : tree_path_(tree_path), tree_fd_(tree_fd), receipt_path_(receipt_path), parent_fd_(parent_fd) {}

  // Maps a manifest path and opens the folder that will hold it; `unsafe` when that folder is not a plain
  // folder below the tree or the name already exists.
  Result<Destination> destination(std::string_view manifest_path, std::string_view unsafe) {
    auto full = TRY(resolve_decrypted_payload_path(manifest_path, tree_path_, receipt_path_));
    Destination d;
    d.path = full;
    // The transfer receipt does not go into the tree but beside it, under the staging name. The
    // descriptor is duplicated so that each Destination can close its own.
    if (manifest_path == kManifestReceiptPath) {
      int dup = ::fcntl(parent_fd_, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) return fail(std::string(unsafe));
      d.directory = UniqueFd(dup);
      d.name = receipt_path_.filename().string();
    } else {
      // Drops the 7 characters of "backup/". From "backup/out/a.bin" the folder "out" is opened
      // below the tree and the name is "a.bin"; "backup/a.bin" lands directly in the tree.
      std::string rel(manifest_path.substr(7));
      auto slash = rel.rfind('/');
      d.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
      long fd = slash == std::string::npos ? ::fcntl(tree_fd_, F_DUPFD_CLOEXEC, 0)
                                           : openat2_beneath(tree_fd_, rel.substr(0, slash), O_RDONLY | O_DIRECTORY);
      if (fd < 0) return fail(std::string(unsafe));
      d.directory = UniqueFd(static_cast<int>(fd));
    }
    // Only ENOENT counts as free. If the name cannot be examined for another reason, it is refused
    // as well.
    auto there = platform::stat_at_no_follow(d.directory.get(), d.name);
    if (there || there.error() != ENOENT) return fail(std::string(unsafe));
    return d;
  }

  const fs::path& tree_path() const { return tree_path_; }

 private:
  fs::path tree_path_;
  int tree_fd_;
  fs::path receipt_path_;
  int parent_fd_;
};

// Works without the BlockHasher, so the hasher yields digests for non-empty files only.
// FileVerifier relies on that, because it gets no job for an empty file.
Status write_decrypted_empty_file(Materializer& m, std::string_view manifest_path, const std::string& expected_sha256) {
  auto d = TRY(m.destination(manifest_path, "Chromium 转移解密执行空文件目标不安全"));
  int raw = ::openat(d.directory.get(), d.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return fail("Chromium 转移解密执行空文件创建失败");
  UniqueFd fd(raw);
  if (!platform::sync_fd(fd.get())) return fail("Chromium 转移解密执行空文件持久化失败");
  fd.close();
  auto digest = TRY(hash_stable_source_file(d.path, 0));
  if (digest.bytes != 0 || digest.sha256 != expected_sha256) return fail("Chromium 转移解密执行空文件摘要不一致");
  return ok();
}

// Position in the plaintext, carried from one chunk to the next: first the prefix, then the files
// in order. While no file is open, open_file and destination are both empty and written is 0. The
// entry pointers do not own the manifest's entries, which must outlive the state.
struct DecryptionStreamState {
  std::string expected_prefix;
  std::uint64_t prefix_offset = 0;
  std::vector<const EnvelopeManifestEntry*> files;
  std::uint64_t file_index = 0;
  std::optional<UniqueFd> open_file;
  std::optional<fs::path> destination;
  std::uint64_t written = 0;
};

// Re-reads each finished file on a helper thread while the next one is decrypted; the first failure, in
// file order, is kept for the caller, who reports it before any later failure of its own.
class FileVerifier {
 public:
  explicit FileVerifier(BlockHasher& hasher) : hasher_(hasher), worker_([this] { run(); }) {}
  // Jobs still queued are worked off before the thread ends, and each takes a digest from the
  // hasher, so the hasher has to outlive this object.
  ~FileVerifier() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_one();
    worker_.join();
  }
  // The file must already be closed and ended with hasher.end_file(), in the same order as the
  // submissions, because the worker takes one digest for each job.
  void submit(fs::path path, std::uint64_t bytes, std::string expected) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(Job{std::move(path), bytes, std::move(expected)});
    }
    work_.notify_one();
  }
  // Does not wait, so false only means that no failure is known so far.
  bool failed() {
    std::lock_guard lock(mutex_);
    return failure_.has_value();
  }
  // Waits for the queue and for the job in hand. The failure is kept, so a second call returns it
  // again.
  Status drain() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return jobs_.empty() && !busy_; });
    if (failure_) return fail(*failure_);
    return ok();
  }

 private:
  struct Job {
    fs::path path;
    std::uint64_t bytes;
    std::string expected;
  };
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      // An empty queue after the wait can only mean stop, so the thread never leaves jobs behind.
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      // After a failure later files are not read again, but their digests are still collected
      // below so that the hasher's order stays matched with the jobs.
      bool skip = failure_.has_value();
      // Hashing runs without the lock, so the decrypting thread can submit and poll while a large
      // file is read.
      lock.unlock();
      std::string streamed = hasher_.next_digest();
      std::optional<std::string> problem;
      if (!skip) {
        // The streamed digest vouches for the decrypted bytes and the second one for what the file
        // gives back; both must equal the manifest's.
        auto reread = hash_stable_source_file(job.path, job.bytes);
        if (!reread) problem = reread.error();
        else if (streamed != job.expected || reread->sha256 != job.expected || reread->bytes != job.bytes)
          problem = "Chromium 转移解密执行文件摘要不一致";
      }
      lock.lock();
      if (problem && !failure_) failure_ = std::move(problem);
      busy_ = false;
      done_.notify_all();
    }
  }
  BlockHasher& hasher_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job> jobs_;
  // True while a job has left the queue but is not finished. Without it drain could see an empty
  // queue and return before the last file was judged.
  bool busy_ = false;
  bool stop_ = false;
  std::optional<std::string> failure_;
  // Declared last so that the mutex, conditions and queue exist before the thread starts to use
  // them.
  std::thread worker_;
};

// Spreads one chunk over whatever it covers; a chunk may end inside the prefix or a file, or hold
// several small files.
Status write_decrypted_file(DecryptionStreamState& s, Materializer& m, BlockHasher& hasher, FileVerifier& verifier,
                            const std::uint8_t* plain,
                            std::size_t size, std::uint32_t declared) {
  if (size != declared) return fail("Chromium 转移解密执行明文分块容量无效");
  std::size_t p = 0;
  while (p < size) {
    // The prefix is compared and never written out. It shows that the stream opens with the very
    // manifest by which the files are about to be placed.
    if (s.prefix_offset < s.expected_prefix.size()) {
      std::size_t take = std::min<std::size_t>(size - p, s.expected_prefix.size() - s.prefix_offset);
      if (std::memcmp(plain + p, s.expected_prefix.data() + s.prefix_offset, take) != 0)
        return fail(std::string(kEnvelopeAuthenticationFailed));
      p += take;
      s.prefix_offset += take;
      continue;
    }
    if (s.file_index >= s.files.size()) return fail("Chromium 转移解密执行明文超过清单范围");
    const auto& entry = *s.files[s.file_index];
    // An empty file takes no bytes from the chunk, so it is created as soon as the stream reaches
    // its place and the loop moves on with p unchanged.
    if (entry.bytes == 0) {
      TRY(write_decrypted_empty_file(m, entry.path, entry.sha256));
      ++s.file_index;
      continue;
    }
    if (!s.open_file) {
      auto d = TRY(m.destination(entry.path, "Chromium 转移解密执行文件目标不安全"));
      int raw = ::openat(d.directory.get(), d.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (raw < 0) return fail("Chromium 转移解密执行文件创建失败");
      s.open_file.emplace(raw);
      s.destination = d.path;
      s.written = 0;
    }
    if (s.written > entry.bytes) return fail("Chromium 转移解密执行文件容量溢出");
    // With 100 bytes left in the chunk and 120 of 150 written, 30 complete this file and the other
    // 70 go to the next.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size - p, entry.bytes - s.written));
    if (!write_fully(s.open_file->get(), plain + p, take)) return fail("Chromium 转移解密执行文件写入失败");
    hasher.feed(plain + p, take);
    s.written += take;
    p += take;
    if (s.written == entry.bytes) {
      if (!s.open_file) return fail("Chromium 转移解密执行文件状态无效");
      UniqueFd file = std::move(*s.open_file);
      s.open_file.reset();
      bool synced = static_cast<bool>(platform::sync_fd(file.get()));
      hasher.end_file();
      if (!synced) return fail("Chromium 转移解密执行文件持久化失败");
      file.close();
      if (!s.destination) return fail("Chromium 转移解密执行文件路径状态无效");
      fs::path dest = std::move(*s.destination);
      s.destination.reset();
      // Submitted only after sync and close, so the second read sees the finished file.
      verifier.submit(std::move(dest), entry.bytes, entry.sha256);
      s.written = 0;
      ++s.file_index;
    }
  }
  return ok();
}

}  // namespace

// Writes into a new partial tree and a staging file for the receipt, and gives neither its final
// name. A failure leaves them in place. The header bytes must be the exact ones stored in the
// envelope, since each chunk is opened with them.
Status decrypt_envelope_stream(const fs::path& envelope_path, const EnvelopeHeader& header,
                               std::string_view header_bytes, const EnvelopeManifest& manifest,
                               std::string_view password, const fs::path& partial_tree, const fs::path& receipt_staging) {
  // 1. Staging places: both absent, side by side, no link on the way.
  {
    auto a = platform::stat_no_follow(partial_tree);
    auto b = platform::stat_no_follow(receipt_staging);
    bool absent = !a && a.error() == ENOENT && !b && b.error() == ENOENT;
    // Both places need the same parent because one parent descriptor is used to create the tree
    // and the receipt file.
    if (!absent || partial_tree.parent_path().empty() || partial_tree.parent_path() != receipt_staging.parent_path() ||
        !chromium_build::ancestors_free_of_reparse_points(partial_tree) ||
        !chromium_build::ancestors_free_of_reparse_points(receipt_staging))
      return fail("Chromium 转移解密执行暂存目标不安全");
  }
  UniqueFd parent = open_parent_directory(partial_tree);
  if (!parent) return fail("Chromium 转移解密执行暂存目标不安全");
  // 2. The partial tree.
  if (::mkdirat(parent.get(), partial_tree.filename().c_str(), 0700) != 0)
    return fail("Chromium 转移解密执行部分树创建失败");
  auto tree_fd = platform::open_directory_at(parent.get(), partial_tree.filename().string());
  if (!tree_fd || !chromium_build::is_plain_directory(partial_tree) ||
      !chromium_build::ancestors_free_of_reparse_points(partial_tree))
    return fail("Chromium 转移解密执行部分树身份不安全");
  Materializer m(partial_tree, tree_fd->get(), receipt_staging, parent.get());
  // 3. Every folder, parents first (the manifest's order guarantees it).
  std::vector<std::string> folders;
  std::size_t cursor = 0;
  while (const auto* entry = next_directory_entry(manifest.entries, cursor)) {
    auto d = TRY(m.destination(entry->path, "Chromium 转移解密执行目录父级不安全"));
    if (::mkdirat(d.directory.get(), d.name.c_str(), 0700) != 0) return fail("Chromium 转移解密执行目录创建失败");
    auto made = platform::stat_at_no_follow(d.directory.get(), d.name);
    if (!made || made->kind != FileKind::Directory || made->is_reparse_point)
      return fail("Chromium 转移解密执行目录身份不安全");
    // Kept without the "backup/" part, relative to the tree, for the flush at the end.
    folders.push_back(entry->path.substr(7));
  }
  // 4. The prefix the stream must open with.
  auto json = serialize_envelope_manifest(manifest);
  if (!json) return fail("Chromium 转移解密执行清单序列化失败");
  // Serialising the manifest again must give the size and digest in the header; only then can
  // these bytes serve as the expected start of the plaintext.
  if (json->size() != header.manifest_bytes || sha256_upper_hex(*json) != header.manifest_sha256)
    return fail("Chromium 转移解密执行清单规范编码不一致");
  // The length is stored in 4 bytes, so a larger value would be cut off by the cast below.
  if (json->size() >= (std::uint64_t{1} << 32)) return fail("Chromium 转移解密执行清单长度超出上限");
  DecryptionStreamState state;
  state.expected_prefix.reserve(json->size() + 12);
  state.expected_prefix.append(kPayloadMagic);
  std::uint8_t len[4];
  put_u32_le(len, static_cast<std::uint32_t>(json->size()));
  state.expected_prefix.append(reinterpret_cast<const char*>(len), 4);
  state.expected_prefix.append(*json);
  json->clear();
  // 5. The key.
  auto salt = decode_hex(header.salt);
  auto prefix = decode_hex(header.nonce_prefix);
  if (!salt || !prefix || prefix->size() != kEnvelopeNoncePrefixBytes) return fail("Chromium 转移解密执行头参数无效");
  auto key = TRY(derive_envelope_key(password, *salt));
  std::span<const std::uint8_t, kEnvelopeNoncePrefixBytes> nonce_prefix(prefix->data(), kEnvelopeNoncePrefixBytes);
  // 6, 7. The envelope and its stored header.
  int raw = ::open(envelope_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return fail("Chromium 转移解密执行密文打开失败");
  UniqueFd envelope(raw);
  EnvelopeInput in(envelope.get());
  std::uint8_t head[12];
  if (!in.read_exact(head, 12)) return fail("Chromium 转移解密执行密文头不完整");
  if (std::memcmp(head, kEnvelopeMagic.data(), 8) != 0 || get_u32_le(head + 8) != header_bytes.size())
    return fail("Chromium 转移解密执行密文头身份无效");
  {
    // The header was read earlier through another open of the file. Comparing every byte shows
    // whether it has changed since.
    std::string stored(header_bytes.size(), '\0');
    if (!in.read_exact(reinterpret_cast<std::uint8_t*>(stored.data()), stored.size()))
      return fail("Chromium 转移解密执行密文头不完整");
    if (stored != header_bytes) return fail("Chromium 转移解密执行密文头发生漂移");
  }
  // 8, 9. Chunk by chunk: authenticated before any byte is used.
  state.files = select_file_entries(manifest.entries);
  BlockHasher hasher;
  SecretBuffer sealed(kEnvelopeChunkBytes + kEnvelopeTagBytes);
  SecretBuffer plain(kEnvelopeChunkBytes);
  if (!hasher.valid() || !sealed.valid() || !plain.valid()) return fail("Chromium 转移解密执行密文打开失败");
  const std::uint64_t n = header.encrypted_chunk_count;
  // With three chunks, the last holds the plaintext size less two full chunks. With a count of 0
  // the loop below does not run, and the unread prefix makes the final check fail.
  const std::uint64_t last_length =
      header.plaintext_bytes - (n == 0 ? 0 : (n - 1)) * static_cast<std::uint64_t>(kEnvelopeChunkBytes);
  // Declared after the hasher so that it is destroyed first; its thread still takes digests while
  // it shuts down.
  FileVerifier verifier(hasher);
  // A failure of a file finished earlier is reported first.
  auto failure = [&](Status message) -> Status {
    TRY(verifier.drain());
    return message;
  };
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint8_t frame[4];
    if (!in.read_exact(frame, 4)) return failure(fail("Chromium 转移解密执行密文分块不完整"));
    std::uint32_t l = get_u32_le(frame);
    bool last = i + 1 == n;
    // Every chunk but the last must be full, and the last must have exactly the computed length.
    // The test precedes the read because the buffers hold just one full chunk and its tag.
    if (l < 1 || l > kEnvelopeChunkBytes || (!last && l != kEnvelopeChunkBytes) || (last && l != last_length))
      return failure(fail("Chromium 转移解密执行密文分块容量无效"));
    if (!in.read_exact(sealed.data(), l + kEnvelopeTagBytes))
      return failure(fail("Chromium 转移解密执行密文分块不完整"));
    if (auto opened = open_envelope_chunk(key, nonce_prefix, header_bytes, i, l, sealed.data(), plain.data()); !opened)
      return failure(opened);
    auto written = write_decrypted_file(state, m, hasher, verifier, plain.data(), l, l);
    // Wiped before the result is looked at, so the plaintext is cleared on failure too.
    sodium_memzero(plain.data(), l);
    if (!written) return failure(written);
    // The ok() is never returned, because drain hands back the failure that failed() has just
    // seen.
    if (verifier.failed()) return failure(ok());
    if (g_after_chunk_decrypted) g_after_chunk_decrypted(i);
  }
  // 10. Empty files after the last byte.
  while (state.file_index < state.files.size() && state.files[state.file_index]->bytes == 0) {
    // write_decrypted_file stops when the chunk is used up. If the list ends with a 5-byte file
    // and an empty one, the empty one is still to be made at this point.
    if (auto made = write_decrypted_empty_file(m, state.files[state.file_index]->path, state.files[state.file_index]->sha256);
        !made)
      return failure(made);
    ++state.file_index;
  }
  TRY(verifier.drain());
  // 11. Everything consumed, and nothing behind the last frame.
  if (state.prefix_offset != state.expected_prefix.size() || state.file_index != state.files.size() ||
      state.open_file || state.destination || state.written != 0)
    return fail("Chromium 转移解密执行载荷未完整收敛");
  // Here a successful read is the fault, because it means that bytes follow the last frame. A
  // failed read is accepted only if the file ended and no error was set.
  std::uint8_t extra;
  if (in.read_exact(&extra, 1)) return fail("Chromium 转移解密执行载荷未完整收敛");
  if (in.error) return fail("Chromium 转移解密执行密文尾部读取失败");
  // Folders are flushed once filled, deepest first, then the tree and its parent.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    // Parents come before children in the list, so walking it backwards reaches the deepest
    // folders first. Syncing a folder makes the names created in it durable, which syncing the
    // files alone does not ensure.
    long fd = openat2_beneath(tree_fd->get(), *it, O_RDONLY | O_DIRECTORY);
    if (fd < 0 || !platform::sync_fd(static_cast<int>(fd))) {
      if (fd >= 0) ::close(static_cast<int>(fd));
      return fail("Chromium 转移解密执行文件持久化失败");
    }
    ::close(static_cast<int>(fd));
  }
  if (!platform::sync_fd(tree_fd->get()) || !platform::sync_fd(parent.get()))
    return fail("Chromium 转移解密执行文件持久化失败");
  return ok();
}

}  // namespace dovevid::chromium_build_envelope
