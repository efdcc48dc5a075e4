#pragma once
// The payload of an envelope: the manifest walk of a completed transfer, the stable read that every digest of
// a file on disk goes through, and the path rules that decide which names a manifest may carry and where a
// manifest path lands when an envelope is decrypted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "chromium_build_envelope/envelope_records.hpp"

namespace dovevid::chromium_build_envelope {

inline constexpr std::uint64_t kEnvelopeTreeFileLimit = 137438953472;
inline constexpr std::uint64_t kEnvelopeReceiptFileLimit = 4096;

struct StableFileDigest {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// A regular file only (a FIFO or device is refused unread), opened without following a link and without
// blocking; its identity (device, inode, size, modification and change times) before and after the read,
// and that of the path, must agree: a concurrent writer is detected, not prevented.
Result<StableFileDigest> hash_stable_source_file(const std::filesystem::path& path, std::uint64_t max_bytes);

bool is_portable_path_component(std::string_view component);
bool is_canonical_manifest_path(std::string_view path);
Result<std::filesystem::path> resolve_decrypted_payload_path(std::string_view manifest_path,
                                                             const std::filesystem::path& tree_directory,
                                                             const std::filesystem::path& receipt_path);
std::vector<const EnvelopeManifestEntry*> select_file_entries(const std::vector<EnvelopeManifestEntry>& entries);
// Advances `cursor` past the next directory entry and returns it; none once the entries are exhausted.
const EnvelopeManifestEntry* next_directory_entry(const std::vector<EnvelopeManifestEntry>& entries,
                                                  std::size_t& cursor);

// What the encryption was authorised for: the seven pins and the transfer tree's size.
struct EnvelopeSourcePins {
  std::string expected_revision;
  std::string input_tree_sha256;
  std::string output_tree_sha256;
  std::string build_receipt_sha256;
  std::string finalization_receipt_sha256;
  std::string source_completion_receipt_sha256;
  std::string transfer_completion_receipt_sha256;
  std::uint64_t transfer_entry_count = 0;
  std::uint64_t transfer_bytes = 0;
};

struct EnvelopePayloadFile {
  std::string path;
  std::filesystem::path source_path;
  std::string sha256;
  std::uint64_t bytes = 0;
};

struct EnvelopeManifestBuild {
  EnvelopeManifest manifest;
  std::string manifest_json;
  std::vector<EnvelopePayloadFile> payload_files;
};

Result<EnvelopeManifestBuild> build_envelope_manifest(const std::filesystem::path& transfer_root,
                                                      std::string_view transfer_directory_name,
                                                      std::string_view transfer_receipt_name,
                                                      const EnvelopeSourcePins& pins, std::string_view created_at);

}  // namespace dovevid::chromium_build_envelope
