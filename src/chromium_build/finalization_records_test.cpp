/*
 * Pins down the JSON form of both records and their behaviour on disk. The builders give one valid
 * intent and a receipt that agrees with it; the text helpers then bend the serialised form in one
 * place at a time, and the table states whether the parser still reads it. The file tests write
 * into an isolated root and read back.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "chromium_build/finalization_records.hpp"
#include "chromium_build/test_support.hpp"

namespace dovevid::chromium_build {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::IsolatedTest;
using dovevid::testing::read_file;

ChromiumAutoninjaFinalizationIntent an_intent() {
  ChromiumAutoninjaFinalizationIntent r;
  r.policy_revision = std::string(kFinalizationPolicy);
  r.expected_revision = std::string(40, 'a');
  r.args_sha256 = std::string(64, 'A');
  r.input_tree_sha256 = std::string(64, 'B');
  r.output_tree_sha256 = std::string(64, 'C');
  // The first 16 characters differ from one another and from the rest, so the archive name shows
  // exactly which part of the digest was taken.
  r.build_receipt_sha256 = "0123456789ABCDEF" + std::string(48, 'D');
  r.archive_name = autoninja_archive_name(r.expected_revision, r.build_receipt_sha256);
  return r;
}

ChromiumAutoninjaFinalizationReceipt a_receipt() {
  ChromiumAutoninjaFinalizationReceipt r;
  // Shared fields are copied from the intent, so both records describe the same archive.
  auto i = an_intent();
  r.policy_revision = i.policy_revision;
  r.expected_revision = i.expected_revision;
  r.args_sha256 = i.args_sha256;
  r.input_tree_sha256 = i.input_tree_sha256;
  r.input_tree_entry_count = 3;
  r.input_tree_file_count = 2;
  r.input_tree_directory_count = 1;
  r.input_tree_bytes = 40;
  r.output_tree_sha256 = i.output_tree_sha256;
  r.output_tree_entry_count = 5;
  r.output_tree_file_count = 4;
  r.output_tree_directory_count = 1;
  r.output_tree_bytes = 1500000;
  r.build_receipt_sha256 = i.build_receipt_sha256;
  r.chrome_executable_sha256 = std::string(64, 'E');
  // Equals 1.5e6, so the parser table can refuse "1500000.0" and "1.5e6" for their spelling alone,
  // not for their value.
  r.chrome_executable_bytes = 1500000;
  r.archive_name = i.archive_name;
  r.reset_args_sha256 = i.args_sha256;
  return r;
}

// Swaps the raw text between the key's colon and the next comma or newline, so "formatVersion": 1
// becomes "formatVersion": 256. The key must be present, the old value must hold no comma, and a
// new string value has to bring its own quotes.
std::string replace_value(std::string text, const std::string& key, const std::string& value) {
  const std::string quoted = "\"" + key + "\": ";
  auto at = text.find(quoted) + quoted.size();
  auto end = text.find_first_of(",\n", at);
  return text.replace(at, end - at, value);
}

// Erases from the comma before the key up to the comma or newline after its value, which leaves
// valid JSON whether the member stood in the middle or at the end. The key must not be the first
// member, as that has no comma before it.
std::string without(std::string text, const std::string& key) {
  auto at = text.find("\"" + key + "\"");
  auto start = text.rfind(',', at);
  auto end = text.find_first_of(",\n", text.find(": ", at));
  return text.erase(start, end - start);
}

// Needs ordered_json, since the plain json type sorts its keys and would lose the reversal. dump()
// without an indent also drops the line breaks, so the parser meets a compact layout too.
std::string reversed_members(const std::string& text) {
  auto doc = nlohmann::ordered_json::parse(text);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) out[*k] = doc[*k];
  return out.dump();
}

TEST(FinalizationRecords, ArchiveNameAndRoundTrips) {
  EXPECT_EQ(an_intent().archive_name, ".dovevid-autoninja-archive-" + std::string(40, 'a') + "-0123456789ABCDEF");
  const std::string intent = *serialize_record(an_intent());
  const std::string receipt = *serialize_record(a_receipt());
  EXPECT_TRUE(finalization_intent_eq(*parse_finalization_intent(intent), an_intent()));
  EXPECT_TRUE(finalization_receipt_eq(*parse_finalization_receipt(receipt), a_receipt()));
  EXPECT_TRUE(finalization_intent_eq(*parse_finalization_intent(reversed_members(intent)), an_intent()));
  EXPECT_TRUE(finalization_receipt_eq(*parse_finalization_receipt(reversed_members(receipt)), a_receipt()));
  // The text helpers rely on this layout: one member a line and one space after the colon.
  EXPECT_TRUE(intent.starts_with("{\n  \"formatVersion\": 1,\n"));
  EXPECT_TRUE(receipt.ends_with("\"resetArgsSha256\": \"" + std::string(64, 'A') + "\",\n  \"privateInputsOmitted\": true\n}"));
}

TEST(FinalizationRecords, ParserTable) {
  const std::string intent = *serialize_record(an_intent());
  const std::string receipt = *serialize_record(a_receipt());
  struct Row {
    std::string name;
    // Picks the parser: true for the receipt, false for the intent.
    bool receipt;
    std::string text;
    bool readable;
  };
  // Rows that add a member cut the text at its last brace and close it again. Version 2 and a
  // lower-case digest stay readable because parsing judges form, not values.
  std::vector<Row> rows{
      {"an extra key", false, intent.substr(0, intent.rfind('}')) + ",\"extra\": \"\"}", false},
      {"a key of another record", true, receipt.substr(0, receipt.rfind('}')) + ",\"baselineRetained\": true}", false},
      {"archiveName twice", true, receipt.substr(0, receipt.rfind('}')) + ",\"archiveName\": \"x\"}", false},
      {"no resetArgsSha256", true, without(receipt, "resetArgsSha256"), false},
      {"formatVersion 256", false, replace_value(intent, "formatVersion", "256"), false},
      {"formatVersion -1", false, replace_value(intent, "formatVersion", "-1"), false},
      {"formatVersion 1.0", false, replace_value(intent, "formatVersion", "1.0"), false},
      {"formatVersion \"1\"", false, replace_value(intent, "formatVersion", "\"1\""), false},
      {"formatVersion 2", false, replace_value(intent, "formatVersion", "2"), true},
      {"lower-case digest", false, replace_value(intent, "argsSha256", "\"" + std::string(64, 'a') + "\""), true},
      {"size 1500000.0", true, replace_value(receipt, "chromeExecutableBytes", "1500000.0"), false},
      {"size 1.5e6", true, replace_value(receipt, "chromeExecutableBytes", "1.5e6"), false},
      {"flag as a string", false, replace_value(intent, "privateInputsOmitted", "\"true\""), false},
      {"trailing comma", false, intent.substr(0, intent.rfind('}')) + ",}", false},
      {"a second value", true, receipt + "\n[]", false},
      {"trailing white space", true, receipt + "\n  \n", true},
  };
  for (const Row& row : rows) {
    auto readable = row.receipt ? parse_finalization_receipt(row.text).has_value()
                                : parse_finalization_intent(row.text).has_value();
    EXPECT_EQ(readable, row.readable) << row.name;
  }
  // An empty object is valid JSON but lacks the required keys, and it gets the general record
  // error.
  EXPECT_EQ(parse_finalization_intent("{}").error(), "Chromium GN 记录 JSON 无效");
}

class FinalizationFiles : public IsolatedTest {};

TEST_F(FinalizationFiles, WrittenOnceAndReadBack) {
  ASSERT_TRUE(write_finalization_intent(root(), an_intent()));
  EXPECT_TRUE(finalization_intent_eq(*read_finalization_intent(root() / kFinalizationIntentName), an_intent()));
  // The same record again is still refused: the writer does not treat equal content as success.
  EXPECT_FALSE(write_finalization_intent(root(), an_intent()));
  ASSERT_TRUE(write_finalization_receipt(root(), a_receipt()));
  // The file is the serialised text plus one newline, which the parser allows as trailing white
  // space.
  EXPECT_EQ(read_file(root() / kFinalizationReceiptName), *serialize_record(a_receipt()) + "\n");
  EXPECT_FALSE(fs::exists(root() / kFinalizationReceiptStaging));
}

}  // namespace
}  // namespace dovevid::chromium_build
