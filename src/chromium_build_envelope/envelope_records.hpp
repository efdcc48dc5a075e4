/*
 * Plain value types that carry one transfer's pins, sizes and digests through encryption and
 * decryption, with the functions that encode, parse, build and check them. The encryption intent
 * is the starting point for the header: new_envelope_header copies the shared fields from it, and
 * validate_envelope_header later holds a header against the same intent. The members of each
 * struct are paired with JSON keys by the visit templates in the implementation, so a member added
 * here is neither written nor read until it is listed there, although the defaulted equality
 * compares it at once.
 */
#pragma once
// The records of a transfer envelope: the clear-text header and the manifest inside the envelope (compact
// JSON), and the encryption intent, the envelope completion receipt and the decryption intent on disk
// (indented, committed by the build records' writer). Every reader is strict: one JSON value, an object with
// each key exactly once or an array of the values in field order, unsigned integer literals within the
// field's width; reading judges no value.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dovevid::chromium_build_envelope {

// Stored in records and compared as exact text: validate_envelope_header wants this value in both
// the header and the intent. Changing it makes envelopes written with the old value fail that
// check.
inline constexpr std::string_view kEncryptionPolicyRevision =
    "chromium-autoninja-backup-transfer-encryption-execution-v1-2026-08-30";
// Separate from the encryption revision, so that either procedure can change its revision without
// touching the other.
inline constexpr std::string_view kDecryptionPolicyRevision =
    "chromium-autoninja-backup-transfer-decryption-execution-v1-2026-08-30";
// This and the two names below are written into each new header and must match exactly when one is
// checked; they aren't used to choose between algorithms.
inline constexpr std::string_view kEnvelopeFormat = "dovevid-chromium-transfer-envelope";
inline constexpr std::string_view kEnvelopeKeyDerivation = "argon2id-v19";
inline constexpr std::string_view kEnvelopeCipher = "xchacha20-poly1305";
inline constexpr std::string_view kManifestReceiptPath = "transfer-completion-receipt.json";
// Inclusive: a header with exactly this many entries still passes.
inline constexpr std::uint64_t kEnvelopeMaxPayloadEntries = 1100006;
// 64 MiB (64 * 1024 * 1024). Used twice: as the size limit when a manifest is parsed and as the
// highest manifest_bytes a header may state.
inline constexpr std::uint64_t kEnvelopeMaxManifestBytes = 67108864;
// 64 KiB, the size limit given to the strict reader for a header.
inline constexpr std::size_t kEnvelopeMaxHeaderBytes = 65536;

// The two intents have different names, with "envelope" in this one only, so they don't collide in
// one directory. Each has a staging name beside its final one; the write functions take both as
// arguments and don't pick them by record type.
inline constexpr std::string_view kEnvelopeIntentName = ".dovevid-autoninja-transfer-envelope-intent.json";
inline constexpr std::string_view kEnvelopeIntentStaging = ".dovevid-autoninja-transfer-envelope-intent.partial";
inline constexpr std::string_view kDecryptionIntentName = ".dovevid-autoninja-transfer-intent.json";
inline constexpr std::string_view kDecryptionIntentStaging = ".dovevid-autoninja-transfer-intent.partial";

// A default-constructed header isn't valid: its counts and key derivation settings are 0 and its
// strings empty, all of which validate_envelope_header refuses. Fill it through
// new_envelope_header or by parsing.
struct EnvelopeHeader {
  std::uint8_t format_version = 1;
  // The application that wrote the envelope. The intent has no such field, so this is checked
  // against a range of versions.
  std::string app_version;
  std::string created_at;
  std::string policy_revision;
  std::string envelope_format;
  std::string expected_revision;
  std::string input_tree_sha256;
  std::string output_tree_sha256;
  std::string build_receipt_sha256;
  std::string finalization_receipt_sha256;
  std::string source_completion_receipt_sha256;
  std::string transfer_completion_receipt_sha256;
  std::uint64_t payload_entry_count = 0;
  std::uint64_t payload_bytes = 0;
  std::string manifest_sha256;
  std::uint64_t manifest_bytes = 0;
  // Must equal 12 + manifest_bytes + payload_bytes; encrypted_chunk_count is in turn derived from
  // it.
  std::uint64_t plaintext_bytes = 0;
  std::string key_derivation;
  std::string salt;
  // The three cost settings are recorded for the reader but must equal the built-in values.
  std::uint32_t key_derivation_memory_kib = 0;
  std::uint32_t key_derivation_iterations = 0;
  std::uint32_t key_derivation_lanes = 0;
  std::string cipher;
  std::string nonce_prefix;
  std::uint64_t chunk_bytes = 0;
  std::uint64_t encrypted_chunk_count = 0;
  // Has to be true; a header that says false is refused.
  bool private_inputs_omitted = true;
  bool operator==(const EnvelopeHeader&) const = default;
};

// Parsing checks the JSON types only, so `path` and `kind` may hold any text until the caller has
// judged them.
struct EnvelopeManifestEntry {
  std::string path;
  std::string kind;  // "file" or "directory"
  std::uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const EnvelopeManifestEntry&) const = default;
};

// Repeats the pins, creation time and payload totals that the header also holds. Parsing doesn't
// compare payload_entry_count with the length of `entries`; code that needs them to agree has to
// do so.
struct EnvelopeManifest {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string created_at;
  std::string policy_revision;
  std::string expected_revision;
  std::string input_tree_sha256;
  std::string output_tree_sha256;
  std::string build_receipt_sha256;
  std::string finalization_receipt_sha256;
  std::string source_completion_receipt_sha256;
  std::string transfer_completion_receipt_sha256;
  std::uint64_t payload_entry_count = 0;
  std::uint64_t payload_bytes = 0;
  std::vector<EnvelopeManifestEntry> entries;
  bool private_inputs_omitted = true;
  bool operator==(const EnvelopeManifest&) const = default;
};

// Fixes the salt, nonce prefix, sizes and file names of one encryption in a single record, so that
// the header can be made again from it without new random values.
struct EnvelopeIntent {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  std::string created_at;
  std::string expected_revision;
  std::string input_tree_sha256;
  std::string output_tree_sha256;
  std::string build_receipt_sha256;
  std::string finalization_receipt_sha256;
  std::string source_completion_receipt_sha256;
  std::string transfer_completion_receipt_sha256;
  std::uint64_t payload_entry_count = 0;
  std::uint64_t payload_bytes = 0;
  std::string manifest_sha256;
  std::uint64_t manifest_bytes = 0;
  std::uint64_t plaintext_bytes = 0;
  std::uint64_t encrypted_chunk_count = 0;
  // Together with header_sha256 and key_verifier_sha256, known to the intent but absent from the
  // header, so validate_envelope_header doesn't look at it.
  std::uint64_t encrypted_bytes = 0;
  std::string header_sha256;
  std::string salt;
  std::string nonce_prefix;
  std::string key_verifier_sha256;
  std::string confirmation;
  std::string target_name;
  std::string partial_name;
  std::string receipt_name;
  std::string receipt_partial_name;
  bool private_inputs_omitted = true;
  bool operator==(const EnvelopeIntent&) const = default;
};

// Has the pins, sizes and header digest of the intent and adds the digest of the envelope. Salt,
// nonce prefix, key verifier and file names are left out, so a receipt can't take the intent's
// place in making a header.
struct EnvelopeCompletionReceipt {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  std::string completed_at;
  std::string expected_revision;
  std::string input_tree_sha256;
  std::string output_tree_sha256;
  std::string build_receipt_sha256;
  std::string finalization_receipt_sha256;
  std::string source_completion_receipt_sha256;
  std::string transfer_completion_receipt_sha256;
  std::uint64_t payload_entry_count = 0;
  std::uint64_t payload_bytes = 0;
  std::string manifest_sha256;
  std::uint64_t manifest_bytes = 0;
  std::uint64_t plaintext_bytes = 0;
  std::uint64_t encrypted_chunk_count = 0;
  std::uint64_t encrypted_bytes = 0;
  std::string header_sha256;
  std::string envelope_sha256;
  std::string confirmation;
  bool private_inputs_omitted = true;
  bool operator==(const EnvelopeCompletionReceipt&) const = default;
};

// Keeps three pairs of entry count and byte count apart: envelope payload, archive and transfer.
// They share their types, so the compiler won't notice if one is assigned to another.
struct DecryptionIntent {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  std::string source_app_version;
  std::string expected_revision;
  std::string input_tree_sha256;
  std::string output_tree_sha256;
  std::string build_receipt_sha256;
  std::string finalization_receipt_sha256;
  std::string source_completion_receipt_sha256;
  std::string transfer_completion_receipt_sha256;
  std::string envelope_completion_receipt_sha256;
  std::uint64_t envelope_payload_entry_count = 0;
  std::uint64_t envelope_payload_bytes = 0;
  std::string manifest_sha256;
  std::uint64_t manifest_bytes = 0;
  std::uint64_t encrypted_chunk_count = 0;
  std::uint64_t encrypted_bytes = 0;
  std::string envelope_sha256;
  std::uint64_t archive_entry_count = 0;
  std::uint64_t archive_bytes = 0;
  std::uint64_t transfer_entry_count = 0;
  std::uint64_t transfer_bytes = 0;
  std::string confirmation;
  std::string target_name;
  std::string partial_name;
  std::string receipt_name;
  std::string receipt_partial_name;
  bool private_inputs_omitted = true;
  bool operator==(const DecryptionIntent&) const = default;
};

// ---- Codecs. Compact forms carry no line feed; indented forms are the text before the writer's line feed.
Result<std::string> serialize_envelope_header(const EnvelopeHeader& header);
// Fails if any string in the manifest, those of its entries included, isn't valid UTF-8.
Result<std::string> serialize_envelope_manifest(const EnvelopeManifest& manifest);
// Adds one entry to the end of `out`, with no separator; the commas and the enclosing brackets are
// up to the caller.
void serialize_envelope_manifest_entry(std::string& out, const EnvelopeManifestEntry& entry);
// The on-disk records share one overloaded name, so generic code can serialise any of them by type
// alone.
Result<std::string> serialize_record(const EnvelopeIntent& record);
Result<std::string> serialize_record(const EnvelopeCompletionReceipt& record);
Result<std::string> serialize_record(const DecryptionIntent& record);

// Any fault of form: `message` (the callers' own words).
Result<EnvelopeHeader> parse_envelope_header(std::string_view bytes, std::string_view message);
// `message` becomes the error text for every fault, an oversized input included.
Result<EnvelopeManifest> parse_envelope_manifest(std::string_view bytes, std::string_view message);
Result<EnvelopeIntent> parse_envelope_intent(std::string_view bytes);
Result<EnvelopeCompletionReceipt> parse_envelope_completion_receipt(std::string_view bytes);
Result<DecryptionIntent> parse_decryption_intent(std::string_view bytes);

// Inequality as named functions; each is the negation of the defaulted ==, so all fields count.
bool envelope_intent_ne(const EnvelopeIntent& a, const EnvelopeIntent& b);
bool envelope_completion_receipt_ne(const EnvelopeCompletionReceipt& a, const EnvelopeCompletionReceipt& b);
bool decryption_intent_ne(const DecryptionIntent& a, const DecryptionIntent& b);

// ---- Header construction and checks
EnvelopeHeader new_envelope_header(const EnvelopeIntent& intent);
// False for malformed text as well as for a version outside the supported range.
bool is_supported_envelope_app_version(std::string_view text);
// "Chromium 转移封装头语义无效" at the first rule that fails.
Status validate_envelope_header(const EnvelopeHeader& header, const EnvelopeIntent& intent);

// ---- Files (the build records' reader and writer; their messages)
Result<EnvelopeIntent> read_envelope_intent(const std::filesystem::path& path);
// Fails on an unreadable file or a fault of form. A record that is returned has still not been
// compared with any expected value.
Result<EnvelopeCompletionReceipt> read_envelope_completion_receipt(const std::filesystem::path& path);
Result<DecryptionIntent> read_decryption_intent(const std::filesystem::path& path);
// `name` is the final file name and `staging` the temporary one, both under `root`. They have the
// same type and stand side by side, so take care not to swap them.
Status write_envelope_intent(const std::filesystem::path& root, std::string_view name, std::string_view staging,
                             const EnvelopeIntent& record);
Status write_envelope_completion_receipt(const std::filesystem::path& root, std::string_view name,
                                         std::string_view staging, const EnvelopeCompletionReceipt& record);
Status write_decryption_intent(const std::filesystem::path& root, std::string_view name, std::string_view staging,
                               const DecryptionIntent& record);

}  // namespace dovevid::chromium_build_envelope
