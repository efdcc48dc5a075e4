/*
 * Declares both records as plain structs with free functions that serialize, parse, compare and
 * store them as JSON. A stage fills a struct, writes it under the output root, and later reads it
 * back and compares it with what it expects. The writers take the output root and add the file
 * name themselves, while the readers take the full path of the record.
 */
#pragma once
// The autoninja build stage's two records in the output root out/: the intent written before autoninja
// starts and the receipt written after a successful run (which finalisation carries into every archive).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dovevid::chromium_build {

inline constexpr std::string_view kAutoninjaIntentName = ".dovevid-autoninja-intent.json";
// Differs from the final name in its ending, so a reader looking for the finished record does not
// pick up a half-written one.
inline constexpr std::string_view kAutoninjaIntentStaging = ".dovevid-autoninja-intent.partial";
inline constexpr std::string_view kAutoninjaReceiptName = ".dovevid-autoninja-receipt.json";
inline constexpr std::string_view kAutoninjaReceiptStaging = ".dovevid-autoninja-receipt.partial";
// Goes into policy_revision. Parsing accepts other text there, so whoever reads a record has to
// compare it.
inline constexpr std::string_view kAutoninjaBuildPolicy = "chromium-autoninja-build-v1-2026-08-28";

// The first ten members match those of the receipt in name, type and meaning, which the shared
// templates rely on.
struct ChromiumAutoninjaBuildIntent {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  std::string expected_revision;
  std::string args_sha256;
  std::string generation_receipt_sha256;
  std::string input_tree_receipt_sha256;
  std::string input_tree_sha256;
  std::string autoninja_executable_sha256;
  std::uint64_t timeout_seconds = 0;
  std::vector<std::string> command;
  bool private_inputs_omitted = true;
};

// Comparison and serialization name each member by hand, so a new one must be added there as well.
struct ChromiumAutoninjaBuildReceipt {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  std::string expected_revision;
  std::string args_sha256;
  std::string generation_receipt_sha256;
  std::string input_tree_receipt_sha256;
  std::string input_tree_sha256;
  std::string autoninja_executable_sha256;
  std::uint64_t timeout_seconds = 0;
  std::vector<std::string> command;
  // Signed, since an exit code of -1 has to survive a round trip.
  std::int32_t exit_code = 0;
  std::uint64_t chrome_executable_bytes = 0;
  std::string chrome_executable_sha256;
  std::uint64_t output_tree_entry_count = 0;
  std::uint64_t output_tree_file_count = 0;
  std::uint64_t output_tree_directory_count = 0;
  std::uint64_t output_tree_bytes = 0;
  std::string output_tree_sha256;
  bool baseline_retained = true;
  bool private_inputs_omitted = true;
};

Result<std::string> serialize_record(const ChromiumAutoninjaBuildIntent& record);
Result<std::string> serialize_record(const ChromiumAutoninjaBuildReceipt& record);
// Parsing checks members and types, not meaning: a formatVersion of 2 or an empty command still
// parses.
Result<ChromiumAutoninjaBuildIntent> parse_autoninja_build_intent(std::string_view bytes);
Result<ChromiumAutoninjaBuildReceipt> parse_autoninja_build_receipt(std::string_view bytes);

bool autoninja_build_intent_eq(const ChromiumAutoninjaBuildIntent& a, const ChromiumAutoninjaBuildIntent& b);
// The receipt's first ten members equal the intent's.
bool autoninja_receipt_binds_intent(const ChromiumAutoninjaBuildReceipt& receipt, const ChromiumAutoninjaBuildIntent& intent);
bool autoninja_build_receipt_ne(const ChromiumAutoninjaBuildReceipt& a, const ChromiumAutoninjaBuildReceipt& b);

Result<ChromiumAutoninjaBuildIntent> read_autoninja_build_intent(const std::filesystem::path& path);
Result<ChromiumAutoninjaBuildReceipt> read_autoninja_build_receipt(const std::filesystem::path& path);
Status write_autoninja_build_intent(const std::filesystem::path& output_root, const ChromiumAutoninjaBuildIntent& record);
Status write_autoninja_build_receipt(const std::filesystem::path& output_root, const ChromiumAutoninjaBuildReceipt& record);

}  // namespace dovevid::chromium_build
