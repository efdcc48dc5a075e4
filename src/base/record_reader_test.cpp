/*
 * Pins the record reader's behaviour by comparing result strings, so message wording, key order
 * and filled-in defaults are all part of what is tested. Two helpers feed one shared sample record
 * type. One parses the JSON first and hands the reader a value; the other passes the raw text, so
 * syntax errors, repeated keys and positions are covered on that path. The later tests take the
 * nesting limit, the notation of doubles and the command argument wrapper. The sample type is
 * built once and only read afterwards, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/record_reader.hpp"

using namespace dovevid;
namespace r = dovevid::record;

namespace {

// A record of every kind of field, with the names the messages must carry.
r::TypeRef sample_type() {
  // Built on the first call and kept for the whole run; later calls copy only the shared pointer.
  static r::TypeRef type = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "Sample";
    // The order here is part of the expectations: it fixes the key order of a successful result,
    // the position of each element in array form, the field list in unknown-field messages, and
    // which of several missing fields is named. `port` is required yet optional in type, so an
    // object may omit it and gets null, while an array must still supply it.
    spec->fields = {r::required("requestId", r::text()),
                    r::required("level", r::u8()),
                    r::with_default("flag", r::boolean(), false),
                    r::required("port", r::optional(r::u16())),
                    r::with_default("engine", r::enumeration({"edge", "chromium"}), "edge"),
                    r::required("expiresAt", r::text()),
                    r::with_default("tags", r::array_of(r::text()), Json::array()),
                    r::with_default("extra", r::any(), nullptr)};
    return r::record(spec);
  }();
  return type;
}

// Folds success and failure into one string, so a table row needs a single expected text. The
// "ok:" prefix keeps a successful result from being mistaken for a message.
std::string from_value(const char* json) {
  auto value = r::read_from_value(*sample_type(), Json::parse(json));
  return value ? "ok:" + value->dump() : value.error();
}

// The text goes to the reader unparsed, so broken JSON can be used as input here and yields a
// message with a position.
std::string from_text(std::string_view text) {
  auto value = r::read_from_text(*sample_type(), text);
  return value ? "ok:" + value->dump() : value.error();
}

}  // namespace

TEST(RecordReader, ParsedValueMessages) {
  struct Case {
    const char* json;
    std::string expected;
  };
  // Names are matched by exact case: `RequestId` is unknown although `requestId` is declared. The
  // message lists the fields in declared order, not sorted.
  const std::string keys = "one of `requestId`, `level`, `flag`, `port`, `engine`, `expiresAt`, `tags`, `extra`";
  // Integer rows probe the edges of a range: 255 passes as u8 in the row where port 65536 fails as
  // u16, while 256 and -1 fail as u8. A number out of range is an invalid value, but 1.0 is an
  // invalid type, since a floating point number is not accepted for an integer even when it is
  // whole. A default covers only an absent key, so an explicit null for `flag` or `tags` fails.
  const Case cases[] = {
      {R"({"requestId":"a","level":1,"expiresAt":"x"})",
       R"(ok:{"requestId":"a","level":1,"flag":false,"port":null,"engine":"edge","expiresAt":"x","tags":[],"extra":null})"},
      {R"({"requestId":"a","level":1,"expiresAt":"x","RequestId":1})", "unknown field `RequestId`, expected " + keys},
      {R"({"requestId":"a","expiresAt":"x"})", "missing field `level`"},
      {R"({"expiresAt":"x"})", "missing field `requestId`"},
      // The bad field whose key sorts first is reported; a bad field before any missing one.
      {R"({"requestId":5,"expiresAt":6,"level":1})", "invalid type: integer `6`, expected a string"},
      {R"({"requestId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"requestId":"a","level":256,"expiresAt":"x"})", "invalid value: integer `256`, expected u8"},
      {R"({"requestId":"a","level":-1,"expiresAt":"x"})", "invalid value: integer `-1`, expected u8"},
      {R"({"requestId":"a","level":1.0,"expiresAt":"x"})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"requestId":"a","level":"1","expiresAt":"x"})", "invalid type: string \"1\", expected u8"},
      {R"({"requestId":"a","level":255,"expiresAt":"x","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"requestId":"a","level":1,"expiresAt":"x","flag":null})", "invalid type: null, expected a boolean"},
      {R"({"requestId":"a","level":1,"expiresAt":"x","tags":null})", "invalid type: null, expected a sequence"},
      {R"({"requestId":"a","level":1,"expiresAt":"x","tags":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"requestId":"a","level":1,"expiresAt":"x","engine":"Edge"})",
       "unknown variant `Edge`, expected `edge` or `chromium`"},
      {R"({"requestId":"a","level":1,"expiresAt":"x","engine":{"chromium":null}})",
       R"(ok:{"requestId":"a","level":1,"flag":false,"port":null,"engine":"chromium","expiresAt":"x","tags":[],"extra":null})"},
      {R"({"requestId":"a","level":1,"expiresAt":"x","engine":{"edge":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"requestId":"a","level":1,"expiresAt":"x","engine":{}})", "invalid value: map, expected map with a single key"},
      {R"({"requestId":"a","level":1,"expiresAt":"x","engine":true})", "invalid type: boolean `true`, expected string or map"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"("a\"b\n")", "invalid type: string \"a\\\"b\\n\", expected struct Sample"},
      {R"(2.5)", "invalid type: floating point `2.5`, expected struct Sample"},
      // Array form: elements in declared order; defaults may be left off the end, the others not.
      {R"(["a",1,true,null,"edge","x"])",
       R"(ok:{"requestId":"a","level":1,"flag":true,"port":null,"engine":"edge","expiresAt":"x","tags":[],"extra":null})"},
      {R"(["a",1,true])", "invalid length 3, expected struct Sample with 8 elements"},
      {R"([])", "invalid length 0, expected struct Sample with 8 elements"},
      {R"(["a",1,true,null,"edge","x",[],null,9])", "invalid length 9, expected fewer elements in array"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed input tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(from_value(c.json), c.expected) << c.json;
}

TEST(RecordReader, TextMessagesCarryThePosition) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Columns count from 1 and name the last character read when the error was found. In the first
  // row the second `requestId` fills columns 44 to 54, so the duplicate is reported at 54, its
  // closing quote. A missing field is known only at the closing brace, column 27 in its row. Empty
  // text gives column 0 because nothing was read, and a newline restarts the count. Some faults
  // are worded differently from the parsed form: a ninth array element is trailing characters
  // here, not an invalid length.
  const Case cases[] = {
      {R"({"requestId":"a","level":1,"expiresAt":"x","requestId":"b"})", "duplicate field `requestId` at line 1 column 54"},
      {R"({"requestId":"a","level":1,"expiresAt":"x","port":null,"port":1})", "duplicate field `port` at line 1 column 61"},
      {"{\"requestId\":\"a\",\n\"password\":1}", "unknown field `password`, expected one of `requestId`, `level`, `flag`, "
                                                 "`port`, `engine`, `expiresAt`, `tags`, `extra` at line 2 column 10"},
      {R"({"requestId":"a","level":1})", "missing field `expiresAt` at line 1 column 27"},
      {R"({"requestId":"a","level":1,"expiresAt":"x"} x)", "trailing characters at line 1 column 45"},
      {R"({"requestId":"a","level":1,"expiresAt":"x",})", "trailing comma at line 1 column 44"},
      {R"({"requestId":"a","level":1,"expiresAt":"x"}{})", "trailing characters at line 1 column 44"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"requestId":"a)", "EOF while parsing a string at line 1 column 15"},
      {R"({"requestId" "a"})", "expected `:` at line 1 column 14"},
      {R"({"requestId":"a" "level":1})", "expected `,` or `}` at line 1 column 18"},
      {R"({requestId:1})", "key must be a string at line 1 column 2"},
      {R"({"requestId":"a","level":01})", "invalid number at line 1 column 27"},
      {R"({"requestId":"a","level":1e999})", "number out of range at line 1 column 30"},
      {R"({"requestId":"a","level":tru})", "expected ident at line 1 column 29"},
      {R"({"requestId":"\q"})", "invalid escape at line 1 column 16"},
      {"{\"requestId\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {R"({"requestId":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 20"},
      {R"({"requestId":"a","level":1,"expiresAt":"x","engine":null})", "expected value at line 1 column 53"},
      {R"({"requestId":"a","level":1,"expiresAt":"x","engine":{}})", "expected value at line 1 column 54"},
      {R"({"requestId":"a","level":1,"expiresAt":"x","engine":{"edge":null,"x":1}})", "expected value at line 1 column 64"},
      {R"({"requestId":"a","level":1,"expiresAt":"x","engine":"Edge"})",
       "unknown variant `Edge`, expected `edge` or `chromium` at line 1 column 58"},
      {R"({"requestId":"a","level":1.5,"expiresAt":"x"})", "invalid type: floating point `1.5`, expected u8 at line 1 column 28"},
      {R"(["a",1,true,null,"edge","x",[],null,9])", "trailing characters at line 1 column 37"},
      {R"(["a",1,true])", "invalid length 3, expected struct Sample with 8 elements at line 1 column 12"},
      {R"(["a",1,true,null,"edge","x"])",
       R"(ok:{"requestId":"a","level":1,"flag":true,"port":null,"engine":"edge","expiresAt":"x","tags":[],"extra":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text(c.text), c.expected) << c.text;
}

TEST(RecordReader, NestingStopsAtLevel128) {
  // The record itself is level 1; `extra` holds arrays nested to the given total depth.
  auto nested = [](int levels) {
    // The record's own array takes one level, so `extra` gets one bracket pair fewer than asked
    // for: nested(127) puts 126 pairs inside the outer one. Use at least 2 levels; with 1 the last
    // element would be empty and the text invalid.
    std::string inner(static_cast<std::size_t>(levels - 1), '[');
    inner += std::string(static_cast<std::size_t>(levels - 1), ']');
    return "[\"a\",1,true,null,\"edge\",\"x\",[]," + inner + "]";
  };
  // 127 levels are the deepest that still read, and one more fails. `extra` accepts any value, so
  // depth is the only thing that can reject these texts.
  EXPECT_TRUE(r::read_from_text(*sample_type(), nested(127)).has_value());
  auto deep = r::read_from_text(*sample_type(), nested(128));
  // ASSERT ends the test here on an unexpected success, because error() may be read only from a
  // failed result.
  ASSERT_FALSE(deep.has_value());
  // rfind with start 0 can match only at the beginning, so this is a prefix test that leaves the
  // exact column open.
  EXPECT_EQ(deep.error().rfind("recursion limit exceeded at line 1 column", 0), 0u) << deep.error();
}

// Whole numbers keep ".0" so that they read back as floating point. Both notations are covered:
// 0.001 and 443.0 stay plain, while 1.5e-7 and 1e16 take an exponent. The last value needs 17
// significant digits.
TEST(RecordReader, FloatsAreWrittenInTheirShortestForm) {
  EXPECT_EQ(r::shortest_double_text(1.0), "1.0");
  EXPECT_EQ(r::shortest_double_text(1.5), "1.5");
  EXPECT_EQ(r::shortest_double_text(443.0), "443.0");
  EXPECT_EQ(r::shortest_double_text(1e300), "1e300");
  EXPECT_EQ(r::shortest_double_text(1.5e-7), "1.5e-7");
  EXPECT_EQ(r::shortest_double_text(0.001), "0.001");
  EXPECT_EQ(r::shortest_double_text(-2.25), "-2.25");
  EXPECT_EQ(r::shortest_double_text(1e16), "1e16");
  EXPECT_EQ(r::shortest_double_text(123456789012345680.0), "1.2345678901234568e17");
}

TEST(RecordReader, CommandArgumentsUseTheInvalidArgsText) {
  const Json payload = Json::parse(R"({"authorization":{"requestId":"a","level":1,"expiresAt":"x","appVersion":"1"},"n":-1})");
  // The lookup is case-sensitive, so `Authorization` is not found beside `authorization`. The
  // lookup's own message appears whole after the invalid-args prefix, which is why the command and
  // key are named twice.
  auto missing = r::decode_record_argument("bulk_launch_profiles", "Authorization", payload, *sample_type());
  EXPECT_EQ(missing.error(),
            "invalid args `Authorization` for command `bulk_launch_profiles`: command bulk_launch_profiles missing "
            "required key Authorization");
  // Every required field is present and valid, leaving `appVersion` as the sole reason for
  // failure.
  auto unknown = r::decode_record_argument("bulk_launch_profiles", "authorization", payload, *sample_type());
  EXPECT_EQ(unknown.error(),
            "invalid args `authorization` for command `bulk_launch_profiles`: unknown field `appVersion`, expected one "
            "of `requestId`, `level`, `flag`, `port`, `engine`, `expiresAt`, `tags`, `extra`");
  // An argument need not be a record: any type can be read, here a bare unsigned integer.
  auto count = r::decode_record_argument("x_command", "n", payload, *r::usize());
  EXPECT_EQ(count.error(), "invalid args `n` for command `x_command`: invalid value: integer `-1`, expected usize");
  // A payload that is no object holds no keys.
  EXPECT_EQ(r::lookup_command_argument("c", "k", Json::array()).error(), "command c missing required key k");
}
