/*
 * Declares two plain records, functions that turn each into JSON text and back, equality checks,
 * and readers and writers that keep the records on disk under fixed names. A record goes from
 * struct through serialize_record to bytes; a parse or read function brings it back, and the
 * matching equality function sets it against one computed afresh. The intent belongs in the output
 * root and the receipt in the archive folder.
 */
#pragma once
// The finalisation stage's records: the intent in the output root that names the archive about to be made,
// and the receipt every local archive carries as finalization-receipt.json. Form only here; the values are
// checked by comparison with the records a run computes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dovevid::chromium_build {

inline constexpr std::string_view kFinalizationIntentName = ".dovevid-autoninja-finalize-intent.json";
inline constexpr std::string_view kFinalizationIntentStaging = ".dovevid-autoninja-finalize-intent.partial";
inline constexpr std::string_view kFinalizationReceiptName = "finalization-receipt.json";
inline constexpr std::string_view kFinalizationReceiptStaging = "finalization-receipt.partial";
inline constexpr std::string_view kFinalizationPolicy = "chromium-autoninja-finalization-v1-2026-08-28";
// With a 40-character revision a full name has 27 + 40 + 1 + 16 = 84 characters.
inline constexpr std::string_view kArchivePrefix = ".dovevid-autoninja-archive-";

// ".dovevid-autoninja-archive-" + revision + "-" + the first 16 characters of the build receipt digest.
std::string autoninja_archive_name(std::string_view expected_revision, std::string_view build_receipt_sha256);

struct ChromiumAutoninjaFinalizationIntent {
  // Reading does not judge the number, only that it is an integer that fits: the tests read 2 but
  // refuse 256 and -1.
  std::uint8_t format_version = 1;
  std::string policy_revision;
  std::string expected_revision;
  std::string args_sha256;
  std::string input_tree_sha256;
  std::string output_tree_sha256;
  std::string build_receipt_sha256;
  // Derived from expected_revision and build_receipt_sha256, so a change to either needs a new
  // name from autoninja_archive_name.
  std::string archive_name;
  bool private_inputs_omitted = true;
};

struct ChromiumAutoninjaFinalizationReceipt {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  std::string expected_revision;
  std::string args_sha256;
  std::string input_tree_sha256;
  std::uint64_t input_tree_entry_count = 0;
  std::uint64_t input_tree_file_count = 0;
  std::uint64_t input_tree_directory_count = 0;
  std::uint64_t input_tree_bytes = 0;
  std::string output_tree_sha256;
  std::uint64_t output_tree_entry_count = 0;
  std::uint64_t output_tree_file_count = 0;
  std::uint64_t output_tree_directory_count = 0;
  std::uint64_t output_tree_bytes = 0;
  std::string build_receipt_sha256;
  std::string chrome_executable_sha256;
  std::uint64_t chrome_executable_bytes = 0;
  std::string archive_name;
  std::string reset_args_sha256;
  bool private_inputs_omitted = true;
};

Result<std::string> serialize_record(const ChromiumAutoninjaFinalizationIntent& record);
Result<std::string> serialize_record(const ChromiumAutoninjaFinalizationReceipt& record);
// Member order is free, but the key set is exact: the tests expect an error for an extra, repeated
// or missing key.
Result<ChromiumAutoninjaFinalizationIntent> parse_finalization_intent(std::string_view bytes);
Result<ChromiumAutoninjaFinalizationReceipt> parse_finalization_receipt(std::string_view bytes);
bool finalization_intent_eq(const ChromiumAutoninjaFinalizationIntent& a, const ChromiumAutoninjaFinalizationIntent& b);
bool finalization_receipt_eq(const ChromiumAutoninjaFinalizationReceipt& a, const ChromiumAutoninjaFinalizationReceipt& b);

Result<ChromiumAutoninjaFinalizationIntent> read_finalization_intent(const std::filesystem::path& path);
Result<ChromiumAutoninjaFinalizationReceipt> read_finalization_receipt(const std::filesystem::path& path);
// A second write is refused, even with an equal record.
Status write_finalization_intent(const std::filesystem::path& output_root, const ChromiumAutoninjaFinalizationIntent& record);
Status write_finalization_receipt(const std::filesystem::path& archive, const ChromiumAutoninjaFinalizationReceipt& record);

}  // namespace dovevid::chromium_build
