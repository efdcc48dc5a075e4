#pragma once
// Build records: the small JSON intents and receipts the stages leave on disk. Their one file layout (a
// pretty-printed object, two-space indentation, one closing line feed, at most 4096 bytes), the strict key
// rule they are read by, and the GN generation records with their equality. The records of later stages
// join here with their own field lists.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::chromium_build {

inline constexpr std::size_t kRecordFileLimit = 4096;
inline constexpr std::string_view kRecordJsonInvalid = "Chromium GN 记录 JSON 无效";

// ---- The key rule

enum class RecordFieldType { Byte, Count, Code, Text, TextList, Flag };
struct RecordField {
  std::string_view key;
  RecordFieldType type;
};

// The position of `key` in the record's key list (exact bytes, case-sensitive), or the unknown-key failure
// naming the key and the whole list.
Result<std::size_t> match_record_key(std::span<const RecordField> fields, std::string_view key);

// One JSON object (members in any order, nothing but white space after it) holding every key of the list
// exactly once with a value of its type: integers without fraction or exponent within their width, no null.
// The values come back in key-list order. Any fault: "Chromium GN 记录 JSON 无效".
Result<std::vector<Json>> decode_record_object(std::string_view bytes, std::span<const RecordField> fields);

// The archive stages' records: the object form above, or a JSON array holding exactly one value per key in
// key-list order. Any fault: "Chromium GN 记录 JSON 无效".
Result<std::vector<Json>> decode_archive_record(std::string_view bytes, std::span<const RecordField> fields);

// ---- The indented file form, member by member in key-list order

class IndentedRecordWriter {
 public:
  void text(std::string_view key, std::string_view value);
  void count(std::string_view key, std::uint64_t value);
  void code(std::string_view key, std::int32_t value);
  void flag(std::string_view key, bool value);
  void text_list(std::string_view key, const std::vector<std::string>& values);
  // The object's text without the closing line feed; "Chromium GN 记录序列化失败" when a text was not UTF-8.
  Result<std::string> finish() const;

 private:
  void key(std::string_view key);
  std::string body_;
  bool failed_ = false;
  bool first_ = true;
};

// Key writers of the members written out of line.
void serialize_exit_code_field(IndentedRecordWriter& writer, std::int32_t exit_code);
void serialize_command_field(IndentedRecordWriter& writer, const std::vector<std::string>& command);
void serialize_restore_completion_receipt_sha256_field(IndentedRecordWriter& writer, std::string_view digest);

// ---- GN generation records (files in out/Dovevid)

inline constexpr std::string_view kGnGenerationIntentName = ".dovevid-gn-gen-intent.json";
inline constexpr std::string_view kGnGenerationIntentStaging = ".dovevid-gn-gen-intent.partial";
inline constexpr std::string_view kGnGenerationReceiptName = ".dovevid-gn-gen-receipt.json";
inline constexpr std::string_view kGnGenerationReceiptStaging = ".dovevid-gn-gen-receipt.partial";
inline constexpr std::string_view kGnGeneratedTreeReceiptName = ".dovevid-gn-generated-tree-receipt.json";
inline constexpr std::string_view kGnGeneratedTreeReceiptStaging = ".dovevid-gn-generated-tree-receipt.partial";

struct ChromiumGnGenerationIntent {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  std::string expected_revision;
  std::string args_sha256;
  std::string gn_executable_sha256;
  std::uint64_t timeout_seconds = 0;
  std::vector<std::string> command;
  bool private_inputs_omitted = true;
};

struct ChromiumGnGenerationReceipt {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  std::string expected_revision;
  std::string args_sha256;
  std::string gn_executable_sha256;
  std::uint64_t timeout_seconds = 0;
  std::vector<std::string> command;
  std::int32_t exit_code = 0;
  std::string build_ninja_sha256;
  std::string toolchain_ninja_sha256;
  bool private_inputs_omitted = true;
};

struct ChromiumGnGeneratedTreeReceipt {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  std::string generation_receipt_sha256;
  std::uint64_t output_tree_entry_count = 0;
  std::uint64_t output_tree_file_count = 0;
  std::uint64_t output_tree_directory_count = 0;
  std::uint64_t output_tree_bytes = 0;
  std::string output_tree_sha256;
  bool private_inputs_omitted = true;
};

// Record codecs: the text a writer commits (without its closing line feed) and the record a reader decodes.
Result<std::string> serialize_record(const ChromiumGnGenerationIntent& record);
Result<std::string> serialize_record(const ChromiumGnGenerationReceipt& record);
Result<std::string> serialize_record(const ChromiumGnGeneratedTreeReceipt& record);
Result<ChromiumGnGenerationIntent> parse_gn_generation_intent(std::string_view bytes);
Result<ChromiumGnGenerationReceipt> parse_gn_generation_receipt(std::string_view bytes);
Result<ChromiumGnGeneratedTreeReceipt> parse_gn_generated_tree_receipt(std::string_view bytes);

bool gn_generation_intent_eq(const ChromiumGnGenerationIntent& a, const ChromiumGnGenerationIntent& b);
bool gn_generation_receipt_ne(const ChromiumGnGenerationReceipt& a, const ChromiumGnGenerationReceipt& b);
bool gn_generated_tree_receipt_eq(const ChromiumGnGeneratedTreeReceipt& a, const ChromiumGnGeneratedTreeReceipt& b);

}  // namespace dovevid::chromium_build
