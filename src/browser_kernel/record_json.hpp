#pragma once
// A small JSON reader for the kernel store's own records. It keeps every member as written (so a member given
// twice is seen), remembers where each value ends, and reports problems in the English wording the store's
// documents have always carried ("unknown field `x`, expected one of ...", "missing field `y`", ... " at line L
// column C"), which the status report shows to the user after its own prefix.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace dovevid::browser_kernel {

struct JsonPos {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct JsonMember;

struct JsonNode {
  enum class Kind { Null, Bool, UInt, NegInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t uint = 0;   // UInt
  bool uint_overflow = false;  // an integer too large for 64 bits (kept as text)
  std::string text;         // String value, or the number as written
  std::vector<JsonNode> items;
  // Not std::pair: a pair of an incomplete type is undefined, and clang refuses it.
  std::vector<JsonMember> members;
  std::vector<JsonPos> key_ends;  // position after each member name
  JsonPos end;                    // position after the value
};

struct JsonMember {
  std::string first;  // the name
  JsonNode second;    // the value
};

// Exactly one value, then only white space. The message is the reader's English text with its position.
Result<JsonNode> parse_record_json(std::string_view bytes);

enum class FieldType { U8, U16, U32, U64, String, Record };

struct RecordSpec;
struct FieldSpec {
  std::string_view name;
  FieldType type;
  bool required;
  const RecordSpec* element = nullptr;  // for Record: an array of these records
};
struct RecordSpec {
  std::string_view name;  // as the messages name it ("ActiveKernelManifest")
  std::span<const FieldSpec> fields;
};

// One field's value after the type checks; absent when an optional field was not given.
struct FieldValue {
  bool present = false;
  std::uint64_t number = 0;
  std::string text;
  std::vector<std::vector<FieldValue>> records;  // for Record fields
};

// Reads an object (members in any order) or an array (values in field order) against the record's fields.
Result<std::vector<FieldValue>> read_record(const JsonNode& node, const RecordSpec& spec);
// parse_record_json and read_record in one.
Result<std::vector<FieldValue>> read_record_bytes(std::string_view bytes, const RecordSpec& spec);

// JSON string with the standard escapes (quotation mark, backslash, control characters; nothing else).
std::string json_quote(std::string_view text);

}  // namespace dovevid::browser_kernel
