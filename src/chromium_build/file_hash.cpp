/*
 * Hashes one file with SHA-256 while making sure the bytes came from a single regular file that
 * did not change meanwhile. Both public functions store the expected digest and pass their result
 * to run_hash, which raises the flags in order and returns at the first failed step, leaving the
 * later ones false. The path is examined before the open, the descriptor before and after the
 * read, and the path again at the end.
 */
#include "chromium_build/file_hash.hpp"

#include <fcntl.h>

#include <vector>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/pe_image.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

std::function<void()> g_after_first_hash_chunk;

namespace {

constexpr std::size_t kChunk = 65536;

// Equal identity and size would miss a rewrite of the same length, so both timestamps have to
// agree too.
bool same_stamp(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.same_file(b) && a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

// The ladder shared by both members; `header` (when given) keeps the first bytes of the file.
void run_hash(FileHashCheck& check, const fs::path& path, bool precondition, std::uint64_t min_size,
              std::uint64_t max_size, std::string* header, std::size_t header_bytes) {
  auto first = platform::stat_no_follow(path);
  if (!first) return;
  check.exists = true;
  if (!precondition) return;
  auto second = platform::stat_no_follow(path);
  // Only a regular file is ever opened: a FIFO or device could hang the open or never end.
  if (!second || second->kind != platform::FileKind::Regular) return;
  check.plain_file = true;
  auto third = platform::stat_no_follow(path);
  if (!third || third->kind != platform::FileKind::Regular) return;
  const std::uint64_t size = third->size;
  if (size < min_size || size > max_size) return;
  check.size_within_bounds = true;

  // The name may have been swapped for a FIFO since the last stat. O_NONBLOCK keeps such an open
  // from waiting for a writer, and the descriptor's kind is then checked below.
  auto fd = platform::open_without_links(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return;
  auto before = platform::stat_fd(fd->get());
  if (!before || before->kind != platform::FileKind::Regular || before->size != size || !before->same_file(*third))
    return;

  Sha256 sha;
  std::vector<char> buffer(kChunk);
  std::uint64_t total = 0;
  bool first_chunk = true;
  for (;;) {
    auto n = platform::read_some(fd->get(), buffer.data(), buffer.size());
    if (!n) return;
    if (*n == 0) break;
    // Compared by subtraction so the sum cannot wrap: with max_size 100 and total 70, a 40-byte
    // chunk is refused because 70 > 60. This also ends the loop for a file that keeps growing.
    if (*n > max_size || total > max_size - *n) return;
    total += *n;
    sha.update(std::string_view(buffer.data(), *n));
    if (header && header->size() < header_bytes)
      header->append(buffer.data(), std::min(*n, header_bytes - header->size()));
    if (first_chunk) {
      first_chunk = false;
      if (g_after_first_hash_chunk) g_after_first_hash_chunk();
    }
  }
  auto after = platform::stat_fd(fd->get());
  if (!after || after->size != size || !same_stamp(*before, *after) || total != size) return;
  if (!ancestors_free_of_reparse_points(path) || !is_plain_file(path)) return;
  // The name must still lead to the file that was read.
  auto named = platform::stat_no_follow(path);
  if (!named || !named->same_file(*after)) return;
  Sha256Digest digest = sha.finish();
  check.sha256 = hex_upper(std::span<const std::uint8_t>(digest));
  check.stable_read = true;
  // An exact text comparison, so an expected digest with lower-case letters does not match.
  check.matches_expected = check.expected_sha256 == *check.sha256;
}

}  // namespace

FileHashCheck hash_plain_file_bounded(const fs::path& path, bool precondition, std::uint64_t minimum_size,
                                      std::uint64_t maximum_size, const std::string& expected_sha256) {
  FileHashCheck check;
  check.expected_sha256 = expected_sha256;
  run_hash(check, path, precondition, minimum_size, maximum_size, nullptr, 0);
  return check;
}

PeFileCheck verify_x64_pe_file(const fs::path& path, bool precondition, const std::string& expected_sha256) {
  PeFileCheck check;
  check.expected_sha256 = expected_sha256;
  std::string header;
  header.reserve(kPeMinimumBytes);
  run_hash(check, path, precondition, kPeMinimumBytes, kPeMaximumBytes, &header, kPeMinimumBytes);
  // A stable read has met the minimum size, so the header holds its full 1048576 bytes here.
  if (check.stable_read) check.x64_executable = is_x64_pe_image(header);
  return check;
}

}  // namespace dovevid::chromium_build
