#pragma once
// One reader for every declared record: a record is a fixed list of fields, read from an already parsed JSON
// value (command arguments, records inside larger documents) or from JSON text (stored files), by the same
// rules and with the same English error texts, so that a page or a test can tell exactly what was wrong.
//
// The reader checks types and presence only; lengths, patterns and cross-field rules belong to the record's
// own check, which runs after a successful read. It returns the record normalised: a JSON object holding
// every declared key in declared order, none as null, defaults filled in, enumerations as their word.
// Record types turn that into their struct with plain accessors that cannot fail.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::record {

enum class Kind { Text, Boolean, U8, U16, U32, U64, Usize, I32, I64, F64, Array, Record, Enumeration, Optional, Any };

struct RecordSpec;
struct EnumSpec;
struct Type;
using TypeRef = std::shared_ptr<const Type>;

struct Type {
  Kind kind = Kind::Any;
  TypeRef inner;                              // Array, Optional
  std::shared_ptr<const RecordSpec> record;   // Record
  std::shared_ptr<const EnumSpec> enumeration;  // Enumeration
};

enum class Presence {
  Required,  // object form: missing is an error, except for an Optional type (none); array form: must be given
  Default,   // missing (object form) or left off the end (array form): the default
};

struct Field {
  std::string key;
  TypeRef type;
  Presence presence = Presence::Required;
  Json default_value = nullptr;
};

struct RecordSpec {
  std::string name;  // "BrowserProfile": messages say "struct BrowserProfile"
  std::vector<Field> fields;
};

struct EnumSpec {
  std::vector<std::string> words;  // in declared order
};

TypeRef text();
TypeRef boolean();
TypeRef u8();
TypeRef u16();
TypeRef u32();
TypeRef u64();
TypeRef usize();
TypeRef i32();
TypeRef i64();
TypeRef f64();
TypeRef any();
TypeRef array_of(TypeRef element);
TypeRef optional(TypeRef inner);
TypeRef record(std::shared_ptr<const RecordSpec> spec);
TypeRef enumeration(std::vector<std::string> words);

Field required(std::string key, TypeRef type);
Field with_default(std::string key, TypeRef type, Json default_value);

// Reads a value of `type` from a parsed value (object keys visited in ascending byte order; no position).
Result<Json> read_from_value(const Type& type, const Json& value);
// Reads a value of `type` from one whole JSON text; every message ends with " at line L column C".
Result<Json> read_from_text(const Type& type, std::string_view text);

inline Result<Json> read_record_from_value(const TypeRef& type, const Json& value) {
  return read_from_value(*type, value);
}
inline Result<Json> read_record_from_text(const TypeRef& type, std::string_view text) {
  return read_from_text(*type, text);
}

// What a message calls a parsed value: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string found_text(const Json& value);
// The shortest text that reads back as the same double, in the reader's notation ("1.0", "1e300", "1.5e-7").
std::string shortest_double_text(double value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(const std::vector<std::string>& names);

// Command arguments. The payload is the call's argument object; anything else holds no keys.
// "command C missing required key K" when absent (a null value is present).
Result<const Json*> lookup_command_argument(std::string_view command, std::string_view key, const Json& payload);
// "invalid args `K` for command `C`: M"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);
// Lookup and read by `type`; every failure is the invalid-args text.
Result<Json> decode_record_argument(std::string_view command, std::string_view key, const Json& payload,
                                    const Type& type);

}  // namespace dovevid::record
