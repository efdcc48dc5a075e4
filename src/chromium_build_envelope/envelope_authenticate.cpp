/*
 * Recovers the manifest from an encrypted envelope and compares it with the envelope's header. The
 * first step derives the key, matches the stored header with the caller's bytes, then opens chunks
 * in file order until the manifest is complete, hashed and parsed. The second step takes that
 * manifest and the same header and checks fields, entry order, sizes and parent directories. The
 * first does not call the second, so a caller has to run both before using an entry's path.
 */
#include "chromium_build_envelope/envelope_authenticate.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "chromium_build_envelope/envelope_crypto.hpp"
#include "chromium_build_envelope/envelope_manifest.hpp"
#include "chromium_build_envelope/envelope_stream.hpp"
#include "platform/files.hpp"

namespace dovevid::chromium_build_envelope {

namespace fs = std::filesystem;

namespace {

// Builds the value byte by byte, so neither the alignment of the buffer nor the byte order of the
// host matters. The bytes 01 02 00 00 give 1 + 2 * 256 = 513.
std::uint32_t get_u32_le(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Loops because read may deliver fewer bytes than asked for, and retries when a signal interrupts
// it. End of file before the full size counts as failure, just like a read error.
bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The header must be the parsed form of header_bytes: the bytes are matched with the file, while
// the sizes and digests are taken from the parsed fields.
Result<EnvelopeManifest> authenticate_envelope_manifest(const fs::path& envelope_path, const EnvelopeHeader& header,
                                                        std::string_view header_bytes, std::string_view password) {
  auto salt = hex_decode(header.salt);
  auto prefix = hex_decode(header.nonce_prefix);
  // The prefix length has to be exact because the fixed-size span built below takes that many
  // bytes without checking.
  if (!salt || !prefix || prefix->size() != kEnvelopeNoncePrefixBytes) return fail("Chromium 转移解密预检头参数无效");
  std::vector<std::uint8_t> salt_bytes(salt->begin(), salt->end());
  std::vector<std::uint8_t> prefix_bytes(prefix->begin(), prefix->end());
  auto key = TRY(derive_envelope_key(password, salt_bytes));
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging if the path is a FIFO.
  int raw = ::open(envelope_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return fail("Chromium 转移解密预检密文打开失败");
  platform::UniqueFd fd(raw);
  std::uint8_t head[12];
  if (!read_exact(fd.get(), head, 12)) return fail("Chromium 转移解密预检密文头不完整");
  // The head is 8 magic bytes and a 4-byte header length. Requiring the caller's length first also
  // fixes how much is read next.
  if (std::memcmp(head, kEnvelopeMagic.data(), 8) != 0 || get_u32_le(head + 8) != header_bytes.size())
    return fail("Chromium 转移解密预检密文头身份无效");
  std::string stored(header_bytes.size(), '\0');
  if (!read_exact(fd.get(), reinterpret_cast<std::uint8_t*>(stored.data()), stored.size()))
    return fail("Chromium 转移解密预检密文头不完整");
  // The file is opened anew by path here, so this comparison catches an envelope replaced since
  // its header was read.
  if (stored != header_bytes) return fail("Chromium 转移解密预检密文头发生漂移");
  if (header.manifest_bytes > std::numeric_limits<std::uint64_t>::max() - 12)
    return fail("Chromium 转移解密预检清单容量溢出");
  const std::uint64_t need = header.manifest_bytes + 12;
  const std::uint64_t n = header.encrypted_chunk_count;
  // Every chunk but the last is full, so the last holds the remainder. With chunk size C, 2C + 5
  // plaintext bytes in 3 chunks leave 5.
  const std::uint64_t last_length = header.plaintext_bytes - (n == 0 ? 0 : n - 1) * std::uint64_t{kEnvelopeChunkBytes};
  SecretBuffer sealed(kEnvelopeChunkBytes + kEnvelopeTagBytes);
  SecretBuffer plain(kEnvelopeChunkBytes);
  if (!sealed.valid() || !plain.valid()) return fail("Chromium 转移解密预检密文打开失败");
  std::string manifest_prefix;
  std::span<const std::uint8_t, kEnvelopeNoncePrefixBytes> nonce(prefix_bytes.data(), kEnvelopeNoncePrefixBytes);
  // Stops as soon as the manifest is covered. A manifest of 100 bytes needs 112 with its 12-byte
  // prefix, so a first chunk of at least 112 bytes is the sole one opened.
  for (std::uint64_t i = 0; i < n && manifest_prefix.size() < need; ++i) {
    std::uint8_t frame[4];
    if (!read_exact(fd.get(), frame, 4)) return fail("Chromium 转移解密预检密文分块不完整");
    std::uint32_t l = get_u32_le(frame);
    bool last = i + 1 == n;
    // The length comes from the file and sizes the next read, so it must be bounded by the buffers
    // before use.
    if (l < 1 || l > kEnvelopeChunkBytes || (!last && l != kEnvelopeChunkBytes) || (last && l != last_length))
      return fail("Chromium 转移解密预检密文分块容量无效");
    if (!read_exact(fd.get(), sealed.data(), l + kEnvelopeTagBytes)) return fail("Chromium 转移解密预检密文分块不完整");
    TRY(open_envelope_chunk(key, nonce, header_bytes, i, l, sealed.data(), plain.data()));
    // Keeps just the part up to the manifest's end: with 112 bytes needed and a 200-byte chunk,
    // 112 are taken and 88 left out. The loop condition keeps the subtraction from wrapping.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(l, need - manifest_prefix.size()));
    manifest_prefix.append(reinterpret_cast<const char*>(plain.data()), take);
    sodium_memzero(plain.data(), l);
    // Checked as soon as the prefix is there, so a wrong magic or length ends the work before
    // further chunks are opened.
    if (manifest_prefix.size() >= 12) {
      if (std::memcmp(manifest_prefix.data(), kPayloadMagic.data(), 8) != 0)
        return fail(std::string(kEnvelopeAuthenticationFailed));
      if (get_u32_le(reinterpret_cast<const std::uint8_t*>(manifest_prefix.data()) + 8) != header.manifest_bytes)
        return fail("Chromium 转移解密预检清单长度与封装头不一致");
    }
  }
  if (manifest_prefix.size() < need) return fail("Chromium 转移解密预检认证清单不完整或摘要不一致");
  std::string_view json = std::string_view(manifest_prefix).substr(12);
  // The digest covers the JSON without its 12-byte prefix and is checked before parsing, so the
  // parser sees nothing that differs from the header's digest.
  if (sha256_upper_hex(json) != header.manifest_sha256) return fail("Chromium 转移解密预检认证清单不完整或摘要不一致");
  auto manifest = parse_envelope_manifest(json, "Chromium 转移解密预检认证清单 JSON 无效");
  if (!manifest) return fail(manifest.error());
  return manifest;
}

Status check_manifest_relations(const EnvelopeManifest& m, const EnvelopeHeader& h) {
  if (m.format_version != 1 || m.app_version != h.app_version || m.created_at != h.created_at ||
      m.policy_revision != h.policy_revision || m.expected_revision != h.expected_revision ||
      m.input_tree_sha256 != h.input_tree_sha256 || m.output_tree_sha256 != h.output_tree_sha256 ||
      m.build_receipt_sha256 != h.build_receipt_sha256 || m.finalization_receipt_sha256 != h.finalization_receipt_sha256 ||
      m.source_completion_receipt_sha256 != h.source_completion_receipt_sha256 ||
      m.transfer_completion_receipt_sha256 != h.transfer_completion_receipt_sha256 || !parse_rfc3339(m.created_at) ||
      m.payload_entry_count < 1 || m.payload_entry_count > kEnvelopeMaxPayloadEntries ||
      m.payload_entry_count != h.payload_entry_count || m.payload_entry_count != m.entries.size() ||
      m.payload_bytes != h.payload_bytes || !m.private_inputs_omitted)
    return fail("Chromium 转移解密预检清单关系无效");
  std::set<std::string, std::less<>> lowered, directories;
  const std::string* previous = nullptr;
  std::uint64_t tree_entries = 0, receipts = 0, sum = 0;
  for (const auto& e : m.entries) {
    // Strictly ascending order already rules out exact duplicates. The lowercased set also catches
    // "backup/A" beside "backup/a", which would collide on a file system that ignores case.
    if (!is_canonical_manifest_path(e.path) || (previous && !(*previous < e.path)) ||
        !lowered.insert(ascii_lower(e.path)).second)
      return fail("Chromium 转移解密预检清单路径无效或冲突");
    previous = &e.path;
    bool file = false;
    if (e.path == kManifestReceiptPath) {
      ++receipts;
      if (e.kind != "file" || e.sha256 != m.transfer_completion_receipt_sha256)
        return fail("Chromium 转移解密预检转移收据条目无效");
      file = true;
    } else {
      ++tree_entries;
      // A directory that carries bytes or a digest matches neither branch and is refused.
      if (e.kind == "directory" && e.bytes == 0 && e.sha256.empty()) directories.insert(e.path);
      else if (e.kind == "file") file = true;
      else return fail("Chromium 转移解密预检清单条目语义无效");
    }
    if (file) {
      if (!is_upper_hex_text(e.sha256, 64)) return fail("Chromium 转移解密预检清单条目语义无效");
      // Tested before adding, since a wrapped sum could end up equal to the declared payload size.
      if (sum > std::numeric_limits<std::uint64_t>::max() - e.bytes) return fail("Chromium 转移解密预检清单容量溢出");
      sum += e.bytes;
    }
  }
  // The receipt counts towards the payload: a 300-byte receipt and one 1000-byte file require
  // payload_bytes to be 1300.
  if (tree_entries < 1 || receipts != 1 || sum != m.payload_bytes) return fail("Chromium 转移解密预检清单载荷关系无效");
  // For "backup/a/b.txt" the entry "backup/a" must be listed as a directory, while "backup/b.txt"
  // needs no parent entry. Checking one level is enough because each listed directory passes
  // through the same test.
  for (const auto& e : m.entries) {
    if (!e.path.starts_with("backup/")) continue;
    auto rest = std::string_view(e.path).substr(7);
    auto slash = rest.rfind('/');
    if (slash != std::string_view::npos && !directories.count("backup/" + std::string(rest.substr(0, slash))))
      return fail("Chromium 转移解密预检清单缺少规范父目录");
  }
  return ok();
}

}  // namespace dovevid::chromium_build_envelope
