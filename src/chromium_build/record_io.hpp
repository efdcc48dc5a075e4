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

Result<ChromiumGnGenerationIntent> read_gn_generation_intent(const std::filesystem::path& path);
Result<ChromiumGnGenerationReceipt> read_gn_generation_receipt(const std::filesystem::path& path);
Result<ChromiumGnGeneratedTreeReceipt> read_gn_generated_tree_receipt(const std::filesystem::path& path);

// Removes a leftover staging file (a plain file of at most 4096 bytes); true when one was removed. A link, a
// folder or a larger file is left as it was: "Chromium GN 记录暂存现场不安全，已原样保留".
Result<bool> clear_stale_record_staging(const std::filesystem::path& directory, std::string_view staging_name);

// The record-independent body of the writer: `text` is the serialised record without its line feed;
// `reads_back_equal` parses staged bytes (None-like failure: its message is replaced) and compares;
// `reread_committed` reads the committed file through the record's reader and compares.
struct RecordCodec {
  std::function<Result<bool>(std::string_view bytes)> reads_back_equal;
  std::function<Result<bool>(const std::filesystem::path& path)> reread_committed;
};
Status write_gn_record_text(const std::filesystem::path& directory, std::string_view target_name,
                            std::string_view staging_name, const Result<std::string>& text, const RecordCodec& codec);

// Writes a record whose staged and committed bytes are both checked by parsing them back and comparing with
// `record`; `serialize_record` is found next to the record's type.
template <class R, class Parse, class Equal>
Status write_parsed_gn_record(const std::filesystem::path& d, std::string_view target, std::string_view staging,
                              const R& record, Parse parse, Equal equal) {
  RecordCodec codec{
      [&](std::string_view bytes) -> Result<bool> { return equal(TRY(parse(bytes)), record); },
      [&](const std::filesystem::path& path) -> Result<bool> {
        return equal(TRY(parse(TRY(read_gn_record_bytes(path)))), record);
      },
  };
  return write_gn_record_text(d, target, staging, serialize_record(record), codec);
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

// Test seams: after the reader's read, and between the writer's commit and its removal of the staging name.
extern std::function<void()> g_after_record_read;
extern std::function<void()> g_after_record_commit;

}  // namespace dovevid::chromium_build
