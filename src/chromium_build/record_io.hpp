#pragma once
// Reading and writing build records. The reader takes a plain file reached without links, of 1 to 4096
// bytes, unchanged while it was read. The writer never overwrites: it stages the record under its ".partial"
// name, flushes it, proves it reads back equal, commits it as a new hard link that fails when the name exists,
// flushes the folder, removes the staging name, and reads the committed record back once more.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "chromium_build/records.hpp"

namespace dovevid::chromium_build {

// The bytes of one record file, or one of the reader's eight messages.
Result<std::string> read_gn_record_bytes(const std::filesystem::path& path);
// The same for the file `name` of an open folder: opened relative to it, never through a link.
Result<std::string> read_gn_record_bytes_at(int directory_fd, const std::string& name);

Result<ChromiumGnGenerationIntent> read_gn_generation_intent(const std::filesystem::path& path);
Result<ChromiumGnGenerationReceipt> read_gn_generation_receipt(const std::filesystem::path& path);
Result<ChromiumGnGeneratedTreeReceipt> read_gn_generated_tree_receipt(const std::filesystem::path& path);

// Removes a leftover staging file (a plain file of at most 4096 bytes); true when one was removed. A link, a
// folder or a larger file is left as it was: "Chromium GN 记录暂存现场不安全，已原样保留".
Result<bool> clear_stale_record_staging(const std::filesystem::path& directory, std::string_view staging_name);
Result<bool> clear_stale_record_staging_at(int directory_fd, std::string_view staging_name);

// The record-independent body of the writer: `text` is the serialised record without its line feed;
// `reads_back_equal` parses bytes (the staged ones, then the committed file's) and compares them with the record
// (a parse failure: its message is replaced). Every step is relative to the folder, which the path form opens
// once with no link anywhere on its path; the `_at` form takes a folder the caller holds.
struct RecordCodec {
  std::function<Result<bool>(std::string_view bytes)> reads_back_equal;
};
Status write_gn_record_text(const std::filesystem::path& directory, std::string_view target_name,
                            std::string_view staging_name, const Result<std::string>& text, const RecordCodec& codec);
Status write_gn_record_text_at(int directory_fd, std::string_view target_name, std::string_view staging_name,
                               const Result<std::string>& text, const RecordCodec& codec);
// Writes a record whose staged and committed bytes are both checked by parsing them back and comparing with
// `record`; `serialize_record` is found next to the record's type.
template <class R, class Parse, class Equal>
RecordCodec parsed_record_codec(const R& record, Parse parse, Equal equal) {
  return RecordCodec{[&record, parse, equal](std::string_view bytes) -> Result<bool> {
    return equal(TRY(parse(bytes)), record);
  }};
}
template <class R, class Parse, class Equal>
Status write_parsed_gn_record(const std::filesystem::path& d, std::string_view target, std::string_view staging,
                              const R& record, Parse parse, Equal equal) {
  return write_gn_record_text(d, target, staging, serialize_record(record), parsed_record_codec(record, parse, equal));
}
template <class R, class Parse, class Equal>
Status write_parsed_gn_record_at(int directory_fd, std::string_view target, std::string_view staging, const R& record,
                                 Parse parse, Equal equal) {
  return write_gn_record_text_at(directory_fd, target, staging, serialize_record(record),
                                 parsed_record_codec(record, parse, equal));
}
Status write_gn_record(const std::filesystem::path& directory, std::string_view target_name,
                       std::string_view staging_name, const ChromiumGnGenerationIntent& record);
Status write_gn_record(const std::filesystem::path& directory, std::string_view target_name,
                       std::string_view staging_name, const ChromiumGnGenerationReceipt& record);
Status write_gn_record(const std::filesystem::path& directory, std::string_view target_name,
                       std::string_view staging_name, const ChromiumGnGeneratedTreeReceipt& record);

// The members with fixed names.
Status write_gn_generation_intent(const std::filesystem::path& gn_output_directory, const ChromiumGnGenerationIntent& record);
Status write_gn_generation_receipt(const std::filesystem::path& gn_output_directory, const ChromiumGnGenerationReceipt& record);

// Removes a committed record (one already gone counts as removed) and flushes its folder; false on failure,
// for the caller's own message.
bool remove_record_file(const std::filesystem::path& path);
bool remove_record_file_at(int directory_fd, const std::string& name);

// Test seams: after the reader's read, and between the writer's commit and its removal of the staging name.
extern std::function<void()> g_after_record_read;
extern std::function<void()> g_after_record_commit;

}  // namespace dovevid::chromium_build
