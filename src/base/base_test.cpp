/*
 * Pins the base helpers to fixed inputs and exact outputs: digests, timestamps, JSON, text,
 * encodings, identifiers, error texts and the lock. Many tests pair accepted input with input that
 * must be refused, because strict refusal is part of the behaviour being checked. The tests share
 * no state and can run in any order. Loops over input texts stream the text after the expectation,
 * so a failure names its case.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "base/wipe.hpp"

using namespace dovevid;

// The first case hashes 14 bytes: the 3 of the label, then 03 and seven zero bytes for the length,
// then the 3 of the part.
TEST(LabeledDigest, FramesEachPartWithItsLength) {
  EXPECT_EQ(labeled_sha256_hex("abc", {"abc"}),
            "C1B52CDA51F64A649BA5A9E6012611C2283DF21F7D6FC9B172E6D0B417DF0971");
  // No parts: the plain digest of the label.
  EXPECT_EQ(labeled_sha256_hex("abc", std::initializer_list<std::string_view>{}),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  // Without the lengths both calls would hash the same bytes "Labc"; the lengths 2, 1 against 1, 2
  // keep them apart.
  EXPECT_NE(labeled_sha256_hex("L", {"ab", "c"}), labeled_sha256_hex("L", {"a", "bc"}));
  EXPECT_EQ(sha256_lower_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Rfc3339, ReadsStrictlyAndWritesTheShortestExactForm) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The range is judged in UTC, after the offset is applied. 2200-12-31t23:59:30-08:00 falls in
  // 2201 and is refused, and 1970-01-01T00:30:00+01:00 falls half an hour before the epoch.
  const Case cases[] = {
      {"2024-02-29T12:00:00Z", true},          {"2023-02-29T12:00:00Z", false},
      {"2024-02-30T00:00:00+00:00", false},    {"2024-04-31T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},         {"2024-01-01T23:59:60Z", false},
      {"2024-01-01T10:00:00", false},          {"2024-01-01T10:00:00.Z", false},
      {"2024-01-01T10:00:00.1234567890Z", false}, {"2024-01-01 10:00:00Z", false},
      {"2024-01-01T10:00:00+0800", false},     {"2024-01-01t10:00:00z", true},
      {"2024-01-01T10:00:00Z ", false},
      {"9999-12-31T00:00:00+00:00", false},    {"0001-01-01T00:00:00Z", false},
      {"2262-04-12T00:00:00Z", false},         {"1970-01-01T00:00:00Z", true},
      {"2200-12-31T23:59:59.999999999Z", true},
      {"2200-12-31t23:59:30-08:00", false},   {"1970-01-01T00:30:00+01:00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text).has_value(), c.valid) << c.text;

  // 20:30:45 at +08:00 is 12:30:45 in UTC, so a equals b. c is one nanosecond earlier and would
  // compare equal if any digit of the fraction were lost.
  auto a = parse_rfc3339("2024-05-01T20:30:45.123456789+08:00");
  auto b = parse_rfc3339("2024-05-01T12:30:45.123456789Z");
  auto c = parse_rfc3339("2024-05-01T12:30:45.123456788Z");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(format_rfc3339(*a), "2024-05-01T12:30:45.123456789+00:00");
  // The fraction is written with three, six or nine digits, whichever is the fewest that stays
  // exact: .120 keeps three, .1234 becomes .123400, and .000 disappears.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2024-05-01T12:30:45.120Z")), "2024-05-01T12:30:45.120+00:00");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2024-05-01T12:30:45.1234Z")), "2024-05-01T12:30:45.123400+00:00");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2024-05-01T12:30:45.000Z")), "2024-05-01T12:30:45+00:00");
  // Only the writer's own form passes here; the Z suffix is refused although parse_rfc3339 reads
  // it.
  EXPECT_TRUE(is_written_rfc3339("2024-05-01T12:30:45+00:00"));
  EXPECT_FALSE(is_written_rfc3339("2024-05-01T12:30:45Z"));
  EXPECT_EQ(file_stamp(*b), "20240501-123045Z");
}

TEST(StrictJson, RefusesWhatTheDomParserWouldSwallow) {
  struct Case {
    std::string text;
    bool valid;
  };
  // A repeated name is refused at any depth shown, but two sibling objects may use the same name.
  // White space around the value is fine, while a byte order mark or a second value is not.
  const Case cases[] = {
      {R"({"a":1,"b":[1,2,{"c":null}]})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"x":{"a":1,"a":1}})", false},
      {R"([{"a":1},{"a":1}])", true},
      {"\xEF\xBB\xBF{}", false},
      {"{} {}", false},
      {" {}\n", true},
      {"{\"a\":\"\xFF\"}", false},
      {"", false},
      {std::string(70, '[') + std::string(70, ']'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_strict(c.text, "bad").has_value(), c.valid) << c.text;
  // The text is 7 bytes long, one more than the limit.
  EXPECT_FALSE(parse_json_strict("[1,2,3]", "bad", {.max_bytes = 6}).has_value());

  auto parsed = parse_json_strict(R"({"z":2.5,"a":100.0,"m":1})", "bad");
  ASSERT_TRUE(parsed);
  // Members keep their input order, and 100.0 stays a float instead of turning into 100.
  EXPECT_EQ(*dump_json_compact(*parsed), R"({"z":2.5,"a":100.0,"m":1})");
  EXPECT_EQ(*dump_json_compact(sorted_object(*parsed)), R"({"a":100.0,"m":1,"z":2.5})");
  EXPECT_EQ(*dump_json_pretty(Json::parse(R"({"a":[],"b":{}})")), "{\n  \"a\": [],\n  \"b\": {}\n}");
  // A Json value can hold ill-formed UTF-8 that never went through the strict parser, so the
  // writer has to report it as a failure.
  EXPECT_FALSE(dump_json_compact(Json(std::string("\xFF"))).has_value());
}

TEST(StrictJson, ObjectsOfManyMembersKeepTheirOrderAndNesting) {
  // Members are gathered apart and put into each object at its end; order, nesting and the refusal of a
  // repeated name stay as they were.
  std::string text = "{";
  // Member number i is named k(39-i) and holds i, so k39 comes first with 0 and k0 last with 39.
  // Descending names would expose any sorting.
  for (int i = 0; i < 40; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(39 - i) + "\":{\"v\":[" + std::to_string(i) + ",{\"s\":\"x\"}]}";
  text += "}";
  auto parsed = parse_json_strict(text, "bad");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 40u);
  EXPECT_EQ(parsed->begin().key(), "k39");
  EXPECT_EQ((*parsed)["k0"]["v"][0], 39);
  EXPECT_EQ((*parsed)["k0"]["v"][1]["s"], "x");
  EXPECT_EQ(*dump_json_compact(*parsed), text);
  // The repeated name is not adjacent to the first, so it is found only by comparing with all
  // earlier members.
  EXPECT_FALSE(parse_json_strict(R"({"a":{"b":1,"c":2,"b":3}})", "bad"));
}

TEST(Wipe, StringsAreZeroedOverTheirWholeCapacity) {
  std::string text(100, 'p');
  text.resize(10);  // the bytes past the length still hold the older, longer value
  // Taken before the wipe, so that the loop below covers the whole old buffer and not just the ten
  // bytes of the current length.
  const std::size_t capacity = text.capacity();
  wipe_string(text);
  EXPECT_TRUE(text.empty());
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(text.data()[i], '\0') << i;
  auto value = *parse_json_strict(R"({"input":{"secret":"a passphrase long enough to live on the heap"},"n":[1,"x"]})", "bad");
  wipe_json_strings(value);
  EXPECT_TRUE(value.is_null());
}

TEST(StrictJson, RecordHelpers) {
  Json o = Json::parse(R"({"id":"x","n":5,"neg":-1,"flag":true})");
  // The names may come in any order here, but their count must match the object's;
  // require_members_in_order also compares positions.
  EXPECT_TRUE(require_exact_members(o, {"n", "id", "flag", "neg"}, "m"));
  EXPECT_FALSE(require_exact_members(o, {"n", "id", "flag"}, "m"));
  EXPECT_TRUE(require_members_in_order(o, {"id", "n", "neg", "flag"}, "m"));
  EXPECT_FALSE(require_members_in_order(o, {"n", "id", "neg", "flag"}, "m"));
  EXPECT_EQ(*json_u64(o, "n", "m"), 5u);
  // The error is the caller's message, unchanged.
  EXPECT_EQ(json_u64(o, "neg", "m").error(), "m");
  EXPECT_EQ(*json_i64(o, "neg", "m"), -1);
  EXPECT_FALSE(json_string(o, "n", "m"));
  // A missing member is a success that holds no value, so the outer result is dereferenced before
  // has_value is asked.
  EXPECT_FALSE(json_optional_string(o, "missing", "m")->has_value());
  EXPECT_TRUE(has_only_members(o, {"id", "n", "neg", "flag", "extra"}));
  EXPECT_FALSE(has_only_members(o, {"id", "n", "neg"}));
  // "note" may be absent while it is optional; the next line makes it required and fails. The last
  // call fails because "neg" and "flag" are in neither list.
  EXPECT_TRUE(require_known_members(o, {"id", "n"}, {"neg", "flag", "note"}, "m"));
  EXPECT_FALSE(require_known_members(o, {"id", "note"}, {"n", "neg", "flag"}, "m"));
  EXPECT_FALSE(require_known_members(o, {"id"}, {"n"}, "m"));
}

TEST(Text, LengthsAndControls) {
  std::string chinese;
  for (int i = 0; i < 1280; ++i) chinese += "中";
  EXPECT_EQ(utf16_length(chinese), 1280u);
  // Each of these characters lies outside the basic plane: one code point but two UTF-16 units, so
  // 641 of them give 1282.
  std::string astral;
  for (int i = 0; i < 641; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_EQ(utf16_length(astral), 1282u);
  EXPECT_EQ(code_point_count(astral), 641u);
  EXPECT_FALSE(utf16_length("\xED\xA0\x80").has_value());  // encoded surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));                 // overlong
  EXPECT_TRUE(has_control_characters("a\tb"));
  // C2 85 is U+0085, a control character beyond the ASCII range.
  EXPECT_TRUE(has_control_characters("a\xC2\x85"));
  EXPECT_FALSE(has_control_characters_except_line_breaks("a\r\n\tb"));
  // E3 80 80 is the ideographic space U+3000, which an ASCII-only trim would leave in place.
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80 Gateway-A \t"), "Gateway-A");
  // The literals are split because a hex escape would otherwise take the following "b" as another
  // digit.
  EXPECT_EQ(to_valid_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Encoding, HexAndBase64RoundTripAndRefuseBadInput) {
  // The length is given because the first byte is zero and would end a plain C string.
  EXPECT_EQ(*hex_decode("00fFa1"), std::string("\x00\xff\xa1", 3));
  EXPECT_FALSE(hex_decode("0g"));
  EXPECT_FALSE(hex_decode("abc"));
  // Lengths 0 to 6 reach each remainder modulo 3, and so each form of padding, at least twice.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
    EXPECT_EQ(*base64_decode(base64_encode(s)), s);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // "Zh==" has sound padding but leftover bits: h is 33, whose low four bits are 1, while the
  // canonical text for "f" is "Zg==".
  for (const char* bad : {"Zm9", "Zm9v YmFy", "Zg=", "Zh==", "Z===", "Zm=v"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Uuid, VersionFourLowerCase) {
  std::string a = new_uuid_v4(), b = new_uuid_v4();
  EXPECT_TRUE(is_uuid_v4_text(a));
  EXPECT_NE(a, b);
  // Refused for its upper case, as its version digit is 4; the next one is lower case but has
  // version digit 1.
  EXPECT_FALSE(is_uuid_v4_text("6F9619FF-8B86-4011-B42D-00C04FC964FF"));
  EXPECT_FALSE(is_uuid_v4_text("6f9619ff-8b86-1011-b42d-00c04fc964ff"));
}

TEST(Format, SystemErrorText) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(with_os_error("无法创建临时配置：{}", 13), "无法创建临时配置：Permission denied (os error 13)");
}

TEST(Guarded, AFailedHolderPoisonsTheLock) {
  Guarded<int> value(1);
  {
    // The inner scope releases the lock before the same thread asks for it again.
    auto locked = value.lock("锁定失败");
    ASSERT_TRUE(locked);
    **locked = 2;
  }
  try {
    // The exception leaves this scope while the lock is held, which is what poisons it. The later
    // attempt must fail with its own message.
    auto locked = value.lock("锁定失败");
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto again = value.lock("应用生命周期路径状态锁定失败");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "应用生命周期路径状态锁定失败");

  // Poisoning can also be done explicitly, with no exception involved.
  Guarded<int> other(0);
  { (*other.lock("x")).poison(); }
  EXPECT_TRUE(other.is_poisoned());
}
