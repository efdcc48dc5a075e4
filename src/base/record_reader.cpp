/*
 * Decodes JSON against a schema built at run time and returns a normalised value in which a record
 * has all its declared members in declared order. The small constructors near the end build the
 * schema as a tree of type nodes. Two readers walk that tree recursively: read_from_value takes an
 * already parsed value, and read_from_text drives a TextReader that checks the bytes as it goes
 * and adds line and column to its messages. They share the range checks, the wording of errors and
 * the final assembly of records. The first failure ends the read and travels up through TRY as a
 * message. decode_record_argument puts the value reader behind a lookup in a command's payload.
 */
#include "base/record_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/format.hpp"

namespace dovevid::record {

namespace {

// Sets only the kind, which is enough for scalars and Any. Arrays, optionals, records and
// enumerations also need the pointer that the readers dereference, so they have constructors of
// their own further down.
TypeRef make(Kind kind) {
  auto t = std::make_shared<Type>();
  t->kind = kind;
  return t;
}

// The bounds of one integer kind. The upper bound is unsigned so that it can hold the whole u64
// range; the lower one is consulted only for negative values of a signed kind. The name is the
// word used after "expected" in messages.
struct IntRange {
  bool is_signed;
  std::int64_t min;
  std::uint64_t max;
  const char* name;
};

// Empty for a kind that is not an integer. Both readers dereference the result in their default
// case, so a new kind needs either its own case in both or a row here. Usize counts as 64 bits
// whatever the platform.
std::optional<IntRange> int_range(Kind kind) {
  switch (kind) {
    case Kind::U8: return IntRange{false, 0, 255, "u8"};
    case Kind::U16: return IntRange{false, 0, 65535, "u16"};
    case Kind::U32: return IntRange{false, 0, 4294967295ull, "u32"};
    case Kind::U64: return IntRange{false, 0, std::numeric_limits<std::uint64_t>::max(), "u64"};
    case Kind::Usize: return IntRange{false, 0, std::numeric_limits<std::uint64_t>::max(), "usize"};
    case Kind::I32: return IntRange{true, -2147483648ll, 2147483647ull, "i32"};
    case Kind::I64:
      return IntRange{true, std::numeric_limits<std::int64_t>::min(),
                      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), "i64"};
    default: return std::nullopt;
  }
}

std::string record_text(const RecordSpec& spec) { return "struct " + spec.name; }

// The expectation for a record written as an array: a spec named P with one field gives "struct P
// with 1 element", with two fields "struct P with 2 elements".
std::string array_form_text(const RecordSpec& spec) {
  return fmt::format("{} with {} element{}", record_text(spec), spec.fields.size(),
                     spec.fields.size() == 1 ? "" : "s");
}

std::string invalid_type(const std::string& found, const std::string& expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

// Lists the keys in declared order, so key z against fields a and b gives: unknown field `z`,
// expected `a` or `b`. A record without fields is handled first because name_list has no wording
// for an empty list.
std::string unknown_field(const RecordSpec& spec, std::string_view key) {
  if (spec.fields.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  std::vector<std::string> keys;
  for (const auto& f : spec.fields) keys.push_back(f.key);
  return fmt::format("unknown field `{}`, expected {}", key, name_list(keys));
}

std::string unknown_variant(const EnumSpec& spec, std::string_view word) {
  if (spec.words.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
  return fmt::format("unknown variant `{}`, expected {}", word, name_list(spec.words));
}

// Rust's debug form of a string: quotes, backslashes and control characters escaped.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      len = 2;
    }
    if (cp == '"') out += "\\\"";
    else if (cp == '\\') out += "\\\\";
    else if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    else if (cp == '\t') out += "\\t";
    else if (cp == 0) out += "\\0";
    else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) out += fmt::format("\\u{{{:x}}}", cp);
    else out.append(s.substr(i, len));
    i += len;
  }
  out += "\"";
  return out;
}

// Builds the normalised object in declared order without the per-key search of ordered_json's operator[].
Json object_in_order(const RecordSpec& spec, std::vector<std::optional<Json>>& got) {
  Json out = Json::object();
  // ordered_json keeps its members in a class derived from std::vector, and the cast reaches the
  // plain emplace_back, which does not look for an equal key. The keys of a spec must therefore be
  // distinct, or the object would hold the same member twice.
  auto& members = static_cast<std::vector<Json::object_t::value_type>&>(out.get_ref<Json::object_t&>());
  members.reserve(spec.fields.size());
  // Every slot must be filled by now, since each is dereferenced unchecked. Both callers ensure
  // this by giving an absent field its default or null, or by failing. The values are moved out,
  // so got is spent afterwards.
  for (std::size_t i = 0; i < spec.fields.size(); ++i) members.emplace_back(spec.fields[i].key, std::move(*got[i]));
  return out;
}

std::string integer_found(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string integer_found(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string float_found(double v) { return fmt::format("floating point `{}`", shortest_double_text(v)); }

// An integer read for an integer field: in range, or the value message.
Result<Json> check_integer(const IntRange& range, bool negative, std::uint64_t magnitude_or_value,
                           std::int64_t signed_value) {
  // A non-negative number arrives in magnitude_or_value and a negative one in signed_value; the
  // other argument is ignored. For u8, 300 exceeds 255 and fails with: invalid value: integer
  // `300`, expected u8. An accepted non-negative value is stored as unsigned even for i32 and i64,
  // so both readers yield the same number type.
  if (!negative) {
    if (magnitude_or_value > range.max)
      return fail(fmt::format("invalid value: {}, expected {}", integer_found(magnitude_or_value), range.name));
    return Json(magnitude_or_value);
  }
  // The sign test comes first, so -1 fails for every unsigned kind without looking at min. For
  // i32, -2147483648 still passes and -2147483649 does not.
  if (!range.is_signed || signed_value < range.min)
    return fail(fmt::format("invalid value: {}, expected {}", integer_found(signed_value), range.name));
  return Json(signed_value);
}

// ---------------------------------------------------------------------------------------------------------
// From a parsed value
// ---------------------------------------------------------------------------------------------------------

Result<Json> value_read(const Type& type, const Json& value);

// Accepts a record either as an object or as an array holding the fields in declared order. One
// slot per declared field collects the decoded values, and an empty slot means the field has not
// been seen, which differs from a slot holding JSON null.
Result<Json> value_record(const RecordSpec& spec, const Json& value) {
  std::vector<std::optional<Json>> got(spec.fields.size());
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    // Sorting fixes which error is reported when several members are wrong: the one whose key
    // comes first in byte order, whatever the order in the object. The text reader instead reports
    // the first one it meets in the text.
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
      auto f = std::find_if(spec.fields.begin(), spec.fields.end(), [&](const Field& x) { return x.key == key; });
      if (f == spec.fields.end()) return fail(unknown_field(spec, key));
      got[f - spec.fields.begin()] = TRY(value_read(*f->type, value.at(key)));
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      const Field& f = spec.fields[i];
      if (got[i]) continue;
      // An absent field takes its default first, then null if its type is optional, even when it
      // was declared as required. Any other absent field is an error, and the earliest in declared
      // order is the one named.
      if (f.presence == Presence::Default) got[i] = f.default_value;
      else if (f.type->kind == Kind::Optional) got[i] = Json(nullptr);
      else return fail(fmt::format("missing field `{}`", f.key));
    }
  } else if (value.is_array()) {
    // In array form a position stands for a field, and only a declared default may fill a missing
    // tail; an optional type is not enough here. With three required fields and two elements, i
    // reaches 2 and the message says "invalid length 2, expected struct P with 3 elements" for a
    // spec named P.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      const Field& f = spec.fields[i];
      if (i < value.size()) {
        got[i] = TRY(value_read(*f.type, value[i]));
      } else if (f.presence == Presence::Default) {
        got[i] = f.default_value;
      } else {
        return fail(fmt::format("invalid length {}, expected {}", i, array_form_text(spec)));
      }
    }
    // Surplus elements are rejected only after the declared ones have been decoded, so a bad value
    // among those is reported in preference to the length.
    if (value.size() > spec.fields.size())
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  } else {
    return fail(invalid_type(found_text(value), record_text(spec)));
  }
  return object_in_order(spec, got);
}

// A word may come as a plain string or as an object with that word as its single key and null as
// its value. Both forms are normalised to the plain string, so {"on": null} and "on" give the same
// result when on is a listed word.
Result<Json> value_enum(const EnumSpec& spec, const Json& value) {
  auto word_of = [&](const std::string& w) -> Result<Json> {
    if (std::find(spec.words.begin(), spec.words.end(), w) == spec.words.end()) return fail(unknown_variant(spec, w));
    return Json(w);
  };
  if (value.is_string()) return word_of(value.get<std::string>());
  if (value.is_object()) {
    if (value.size() != 1) return fail(std::string("invalid value: map, expected map with a single key"));
    auto it = value.begin();
    Json word = TRY(word_of(it.key()));
    if (!it.value().is_null()) return fail(invalid_type(found_text(it.value()), "unit"));
    return word;
  }
  return fail(invalid_type(found_text(value), "string or map"));
}

// Recursive step of the value reader. Any passes the value through unchanged, while the other
// kinds check it and may rewrite it: an integer read as F64 becomes a double, and a record gains
// its absent members.
Result<Json> value_read(const Type& type, const Json& value) {
  switch (type.kind) {
    case Kind::Any: return value;
    case Kind::Optional:
      if (value.is_null()) return Json(nullptr);
      // Optional adds nothing to the result beyond allowing null, so an optional inside an
      // optional cannot be told apart from a single one.
      return value_read(*type.inner, value);
    case Kind::Text:
      if (!value.is_string()) return fail(invalid_type(found_text(value), "a string"));
      return value;
    case Kind::Boolean:
      if (!value.is_boolean()) return fail(invalid_type(found_text(value), "a boolean"));
      return value;
    case Kind::F64:
      if (!value.is_number()) return fail(invalid_type(found_text(value), "f64"));
      return Json(value.get<double>());
    case Kind::Array: {
      if (!value.is_array()) return fail(invalid_type(found_text(value), "a sequence"));
      Json out = Json::array();
      for (const auto& element : value) out.push_back(TRY(value_read(*type.inner, element)));
      return out;
    }
    case Kind::Record: return value_record(*type.record, value);
    case Kind::Enumeration: return value_enum(*type.enumeration, value);
    default: {
      IntRange range = *int_range(type.kind);
      // The library's integer test is also true for unsigned numbers, so the unsigned test must
      // come first; values above the signed maximum would otherwise be read through int64.
      if (value.is_number_unsigned()) return check_integer(range, false, value.get<std::uint64_t>(), 0);
      if (value.is_number_integer()) {
        std::int64_t v = value.get<std::int64_t>();
        // A parsed value built in code may hold a non-negative number in the signed
        // representation. Moving it to the unsigned path compares it with max and stores it the
        // same way as a number that came from text.
        if (v >= 0) return check_integer(range, false, static_cast<std::uint64_t>(v), 0);
        return check_integer(range, true, 0, v);
      }
      return fail(invalid_type(found_text(value), range.name));
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// From text
// ---------------------------------------------------------------------------------------------------------

// A number as the text reader sees it: non-negative integer, negative integer or floating point.
struct Number {
  // The kind says which member counts: u for Unsigned, i for Negative, f for Float. The others
  // keep their zero defaults.
  enum { Unsigned, Negative, Float } kind = Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A one-use recursive reader over a single text. pos_ is the next unread byte and moves forward
// only. Methods that begin with peek() rely on their caller to have skipped white space and made
// sure a byte is there. After an error the position and the depth count are left as they stand, so
// the reader must not be used again.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  // Once the value is complete only white space may follow; any further byte is an error, so two
  // values in one text are refused.
  Result<Json> read_top(const Type& type) {
    Json v = TRY(read(type));
    if (skip_ws()) return err_peek("trailing characters");
    return v;
  }

 private:
  // Not owned: the text must outlive the reader. It need not end in a zero byte, which is why
  // reads are bounded by its size.
  std::string_view s_;
  std::size_t pos_ = 0;
  // Enough for 127 open containers. enter() decrements before it tests, so the 128th takes the
  // count from 1 to 0 and fails, which bounds the recursion that nested text can cause.
  int remaining_depth_ = 128;

  // Turns a byte offset into a suffix for messages. i counts the bytes up to and including the one
  // blamed, so the column is 1-based in effect, and it is 0 when i lies just after a newline.
  // Columns count bytes, not characters.
  std::string position_of(std::size_t i) const {
    std::size_t start = 0;
    for (std::size_t k = i; k > 0; --k)
      if (s_[k - 1] == '\n') {
        start = k;
        break;
      }
    std::size_t line = 1 + static_cast<std::size_t>(std::count(s_.begin(), s_.begin() + start, '\n'));
    return fmt::format(" at line {} column {}", line, i - start);
  }
  // Blames the last byte consumed, for errors found after stepping over the input concerned.
  std::unexpected<std::string> err(std::string_view message) const {
    return fail(std::string(message) + position_of(pos_));
  }
  // Blames the byte at pos_, which has been looked at but not consumed. In [1 2] the missing comma
  // is noticed with pos_ at 3, so the message says column 4, where the 2 stands. At the end of the
  // text the offset is held to the text's length.
  std::unexpected<std::string> err_peek(std::string_view message) const {
    return fail(std::string(message) + position_of(std::min(pos_ + 1, s_.size())));
  }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  // Skips white space; true when a byte follows.
  bool skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
    return pos_ < s_.size();
  }

  // Called before the opening bracket is consumed, so a depth error points at that bracket. Each
  // successful container read must call leave() once, or sibling containers would use up the depth
  // meant for nested ones.
  Status enter() {
    if (--remaining_depth_ == 0) return err_peek("recursion limit exceeded");
    return ok();
  }
  void leave() { ++remaining_depth_; }

  // Matches the rest of null, true or false after the caller has consumed the first letter. The
  // wrong byte is consumed before the comparison, so for nulx the error is at column 4.
  Status ident(std::string_view rest) {
    for (char c : rest) {
      if (at_end()) return err("EOF while parsing a value");
      char got = s_[pos_++];
      if (got != c) return err("expected ident");
    }
    return ok();
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Result<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return err("EOF while parsing a string");
      int h = hex_value(s_[pos_++]);
      if (h < 0) return err("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  }

  // Expects a Unicode scalar value. string() rules out unpaired surrogates first, and a joined
  // pair is at most 0x10FFFF, so the last branch needs no upper check.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // At the opening quote.
  Result<std::string> string() {
    // Consumes through the closing quote and returns the decoded bytes. The result is valid UTF-8,
    // because raw sequences are checked below and escapes go through append_utf8.
    ++pos_;
    std::string out;
    while (true) {
      if (at_end()) return err("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        ++pos_;
        if (at_end()) return err("EOF while parsing a string");
        char e = s_[pos_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            std::uint32_t cp = TRY(hex4());
            if (cp >= 0xDC00 && cp <= 0xDFFF) return err("invalid unicode code point");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (at_end()) return err("EOF while parsing a string");
              if (s_[pos_] != '\\') return err("lone leading surrogate in hex escape");
              ++pos_;
              if (at_end()) return err("EOF while parsing a string");
              if (s_[pos_] != 'u') return err("unexpected end of hex escape");
              ++pos_;
              std::uint32_t low = TRY(hex4());
              if (low < 0xDC00 || low > 0xDFFF) return err("invalid unicode code point");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default: return err("invalid escape");
        }
        continue;
      }
      if (c < 0x20) {
        ++pos_;
        return err("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c < 0x80) {
        // Plain ASCII is copied as a run rather than byte by byte. The run stops at anything the
        // outer loop treats specially: a quote, a backslash, a control character or a non-ASCII
        // byte.
        std::size_t end = pos_ + 1;
        while (end < s_.size()) {
          unsigned char d = static_cast<unsigned char>(s_[end]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++end;
        }
        out.append(s_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      // A UTF-8 sequence: shortest form, no surrogates, at most U+10FFFF.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      // Lead bytes C0 and C1 could only begin overlong forms, and those above F4 lie beyond
      // U+10FFFF. The length test comes before the loop reads the continuation bytes, so a
      // sequence cut off by the end of the text is rejected without reading past it.
      bool valid = len != 0 && c >= 0xC2 && c <= 0xF4 && pos_ + len <= s_.size();
      std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (std::size_t k = 1; valid && k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(s_[pos_ + k]);
        if ((d & 0xC0) != 0x80) valid = false;
        cp = (cp << 6) | (d & 0x3F);
      }
      // What the lead byte alone cannot exclude: three-byte forms of code points below 0x800,
      // encoded surrogates, and four-byte forms below 0x10000 or above 0x10FFFF. ED A0 80 decodes
      // to 0xD800 and is refused here.
      if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
        valid = false;
      if (!valid) {
        ++pos_;
        return err("invalid unicode code point");
      }
      out.append(s_.substr(pos_, len));
      pos_ += len;
    }
  }

  // At '-' or a digit.
  Result<Number> number() {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
      if (at_end()) return err("EOF while parsing a value");
    }
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!is_digit(peek())) return err_peek("invalid number");
    bool overflow = false;
    std::uint64_t magnitude = 0;
    if (peek() == '0') {
      ++pos_;
      // A leading zero must stand alone, so 012 is an error while 0, 0.5 and 0e1 go on.
      if (!at_end() && is_digit(peek())) return err_peek("invalid number");
    } else {
      while (!at_end() && is_digit(peek())) {
        unsigned d = static_cast<unsigned>(peek() - '0');
        // Tests before multiplying, so the arithmetic cannot wrap. With 1844674407370955161 read
        // so far, a next digit 5 still fits and gives the u64 maximum, while 6 sets overflow. The
        // magnitude is not used once that has happened.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        else magnitude = magnitude * 10 + d;
        ++pos_;
      }
    }
    // An integer too large for u64 is treated as floating point rather than refused. An integer
    // field then reports it as a wrong type, and an F64 or Any field accepts the nearest double.
    bool is_float = overflow;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return err("EOF while parsing a value");
      if (!is_digit(peek())) return err_peek("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return err("EOF while parsing a value");
      if (!is_digit(peek())) return err_peek("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    Number n;
    if (!is_float) {
      if (!negative) {
        n.kind = Number::Unsigned;
        n.u = magnitude;
        return n;
      }
      // Allows a magnitude one above the i64 maximum, because -9223372036854775808 is
      // representable. Anything more negative falls through to the floating-point path.
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = magnitude == 0 ? Number::Unsigned : Number::Negative;
        // The subtraction is done in unsigned arithmetic, where it is defined even for 2^63;
        // negating the signed value would overflow there. A magnitude of zero becomes Unsigned, so
        // -0 passes for unsigned kinds as plain 0.
        n.i = magnitude == 0 ? 0 : static_cast<std::int64_t>(0 - magnitude);
        return n;
      }
    }
    // strtod needs a terminated string, which a view does not provide, so the digits are copied. A
    // result too large for a double, such as 1e400, is an error, while a tiny one may round to
    // zero.
    std::string digits(s_.substr(start, pos_ - start));
    double v = std::strtod(digits.c_str(), nullptr);
    if (std::isinf(v)) return err("number out of range");
    n.kind = Number::Float;
    n.f = v;
    return n;
  }

  static std::string number_found(const Number& n) {
    switch (n.kind) {
      case Number::Unsigned: return integer_found(n.u);
      case Number::Negative: return integer_found(n.i);
      default: return float_found(n.f);
    }
  }

  // Reads whatever value comes (for a type error) and returns its found text; containers are not consumed.
  Result<std::string> found_here() {
    char c = peek();
    switch (c) {
      case 'n': ++pos_; TRY(ident("ull")); return std::string("null");
      case 't': ++pos_; TRY(ident("rue")); return std::string("boolean `true`");
      case 'f': ++pos_; TRY(ident("alse")); return std::string("boolean `false`");
      case '"': return "string " + debug_string(TRY(string()));
      case '[': return std::string("sequence");
      case '{': return std::string("map");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number_found(TRY(number()));
        return err_peek("expected value");
    }
  }

  // Used when the next byte cannot start the expected kind. The value found is read first, so a
  // malformed one reports its own syntax error, which already has a position and is passed on
  // without a second one. Otherwise the position is just after a scalar, or just before the
  // bracket of a container.
  std::unexpected<std::string> type_error(const std::string& expected) {
    auto found = found_here();
    if (!found) return fail(found.error());
    return err(invalid_type(*found, expected));
  }

  // Recursive step of the text reader, matching value_read kind by kind. It skips leading white
  // space itself, so callers may stand right after a comma, a colon or an opening bracket.
  Result<Json> read(const Type& type) {
    if (!skip_ws()) return err_peek("EOF while parsing a value");
    switch (type.kind) {
      case Kind::Any: return any_value();
      case Kind::Optional:
        // An n commits to null, since no other JSON value starts with that letter; a misspelling
        // is reported as such and not as a type error for the inner kind.
        if (peek() == 'n') {
          ++pos_;
          TRY(ident("ull"));
          return Json(nullptr);
        }
        return read(*type.inner);
      case Kind::Text:
        if (peek() != '"') return type_error("a string");
        return Json(TRY(string()));
      case Kind::Boolean:
        if (peek() == 't') {
          ++pos_;
          TRY(ident("rue"));
          return Json(true);
        }
        if (peek() == 'f') {
          ++pos_;
          TRY(ident("alse"));
          return Json(false);
        }
        return type_error("a boolean");
      case Kind::F64: {
        char c = peek();
        if (c != '-' && !(c >= '0' && c <= '9')) return type_error("f64");
        Number n = TRY(number());
        return Json(n.kind == Number::Unsigned ? static_cast<double>(n.u)
                    : n.kind == Number::Negative ? static_cast<double>(n.i)
                                                 : n.f);
      }
      case Kind::Array: return array(type);
      case Kind::Record: return record_value(*type.record);
      case Kind::Enumeration: return enum_value(*type.enumeration);
      default: {
        IntRange range = *int_range(type.kind);
        char c = peek();
        if (c != '-' && !(c >= '0' && c <= '9')) return type_error(range.name);
        Number n = TRY(number());
        if (n.kind == Number::Float) return err(invalid_type(float_found(n.f), range.name));
        // check_integer knows nothing of the text, so its message has no position until err adds
        // one here.
        auto checked = check_integer(range, n.kind == Number::Negative, n.u, n.i);
        if (!checked) return err(checked.error());
        return checked;
      }
    }
  }

  // After an element (or at the first): true when another element follows. `first` is updated.
  Result<bool> next_element(bool& first) {
    // Consumes the comma but never the closing bracket, which the caller steps over. The first
    // flag is what allows an empty list while [1,] is refused as a trailing comma. A comma before
    // the first element is left for the element's own reader to reject.
    if (!skip_ws()) return err_peek("EOF while parsing a list");
    if (peek() == ']') return false;
    if (!first) {
      if (peek() != ',') return err_peek("expected `,` or `]`");
      ++pos_;
      if (!skip_ws()) return err_peek("EOF while parsing a list");
      if (peek() == ']') return err_peek("trailing comma");
    }
    first = false;
    return true;
  }

  Result<Json> array(const Type& type) {
    if (peek() != '[') return type_error("a sequence");
    TRY(enter());
    ++pos_;
    Json out = Json::array();
    bool first = true;
    while (TRY(next_element(first))) out.push_back(TRY(read(*type.inner)));
    ++pos_;  // ']'
    leave();
    return out;
  }

  // After '{' or a value: the next key, or none at '}' (not consumed).
  Result<std::optional<std::string>> next_key(bool& first) {
    // Follows the same pattern as next_element, but also reads the key. An empty result means a
    // closing brace is next, and the caller must still consume it and any colon.
    if (!skip_ws()) return err_peek("EOF while parsing an object");
    if (peek() == '}') return std::optional<std::string>{};
    if (!first) {
      if (peek() != ',') return err_peek("expected `,` or `}`");
      ++pos_;
      if (!skip_ws()) return err_peek("EOF while parsing an object");
      if (peek() == '}') return err_peek("trailing comma");
    }
    first = false;
    if (peek() != '"') return err_peek("key must be a string");
    return std::optional<std::string>(TRY(string()));
  }

  Status colon() {
    if (!skip_ws()) return err_peek("EOF while parsing an object");
    if (peek() != ':') return err_peek("expected `:`");
    ++pos_;
    return ok();
  }

  Result<Json> record_value(const RecordSpec& spec) {
    char c = peek();
    if (c != '{' && c != '[') return type_error(record_text(spec));
    TRY(enter());
    ++pos_;
    std::vector<std::optional<Json>> got(spec.fields.size());
    if (c == '{') {
      bool first = true;
      while (true) {
        auto key = TRY(next_key(first));
        if (!key) break;
        // Keys are resolved as they come, so an unknown or repeated one fails before its value is
        // read. The filled slot itself serves as the mark that a key has been seen, including when
        // its value was null.
        auto f = std::find_if(spec.fields.begin(), spec.fields.end(), [&](const Field& x) { return x.key == *key; });
        if (f == spec.fields.end()) return err(unknown_field(spec, *key));
        std::size_t index = static_cast<std::size_t>(f - spec.fields.begin());
        if (got[index]) return err(fmt::format("duplicate field `{}`", *key));
        TRY(colon());
        got[index] = TRY(read(*f->type));
      }
      ++pos_;  // '}'
      // Runs with the closing brace already consumed, so a missing field is reported at the end of
      // the object. The rules for defaults and optional types are those of value_record.
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        const Field& f = spec.fields[i];
        if (got[i]) continue;
        if (f.presence == Presence::Default) got[i] = f.default_value;
        else if (f.type->kind == Kind::Optional) got[i] = Json(nullptr);
        else return err(fmt::format("missing field `{}`", f.key));
      }
    } else {
      bool first = true;
      std::size_t i = 0;
      // i counts the elements read. Leaving through break means the closing bracket was reached
      // early and i names the first missing field; running to the end means every field was
      // supplied and the bracket is still to be checked.
      for (; i < spec.fields.size(); ++i) {
        if (!TRY(next_element(first))) break;
        got[i] = TRY(read(*spec.fields[i].type));
      }
      if (i < spec.fields.size()) {
        ++pos_;  // ']'
        for (; i < spec.fields.size(); ++i) {
          const Field& f = spec.fields[i];
          if (f.presence == Presence::Default) got[i] = f.default_value;
          else return err(fmt::format("invalid length {}, expected {}", i, array_form_text(spec)));
        }
      } else {
        if (!skip_ws()) return err_peek("EOF while parsing a list");
        // All fields are read, so a comma here is either a trailing comma or the start of a
        // surplus element. The look past it only chooses between the two messages; both are
        // failures.
        if (peek() == ',') {
          ++pos_;
          if (skip_ws() && peek() == ']') return err_peek("trailing comma");
          return err_peek("trailing characters");
        }
        if (peek() != ']') return err_peek("trailing characters");
        ++pos_;
      }
    }
    leave();
    return object_in_order(spec, got);
  }

  Result<Json> enum_value(const EnumSpec& spec) {
    auto word_of = [&](const std::string& w) -> Result<Json> {
      if (std::find(spec.words.begin(), spec.words.end(), w) == spec.words.end())
        return err(unknown_variant(spec, w));
      return Json(w);
    };
    if (peek() == '"') return word_of(TRY(string()));
    // Anything that is neither a string nor an object gives a plain syntax message here, whereas
    // value_enum describes the type it found.
    if (peek() != '{') return err_peek("expected value");
    TRY(enter());
    ++pos_;
    if (!skip_ws()) return err_peek("EOF while parsing a value");
    if (peek() != '"') return err_peek("expected value");
    // The word is checked before its colon and value are read, so an unknown word is reported even
    // if what follows it is malformed too.
    Json word = TRY(word_of(TRY(string())));
    TRY(colon());
    if (!skip_ws()) return err_peek("EOF while parsing a value");
    if (peek() == 'n') {
      ++pos_;
      TRY(ident("ull"));
    } else {
      return type_error("unit");
    }
    // Only one key is allowed, so after the null nothing but white space and the closing brace may
    // come; a comma fails as well.
    if (!skip_ws()) return err("EOF while parsing an object");
    if (peek() != '}') return err("expected value");
    ++pos_;
    leave();
    return word;
  }

  // Reads a value without a schema, for Any. The caller must have skipped white space already,
  // unlike with read(). Nested containers still count towards the depth limit, and integers keep
  // their integer form unless they are too large for it.
  Result<Json> any_value() {
    char c = peek();
    switch (c) {
      case 'n': ++pos_; TRY(ident("ull")); return Json(nullptr);
      case 't': ++pos_; TRY(ident("rue")); return Json(true);
      case 'f': ++pos_; TRY(ident("alse")); return Json(false);
      case '"': return Json(TRY(string()));
      case '[': {
        TRY(enter());
        ++pos_;
        Json out = Json::array();
        bool first = true;
        while (TRY(next_element(first))) {
          if (!skip_ws()) return err_peek("EOF while parsing a value");
          out.push_back(TRY(any_value()));
        }
        ++pos_;
        leave();
        return out;
      }
      case '{': {
        TRY(enter());
        ++pos_;
        Json out = Json::object();
        bool first = true;
        while (true) {
          auto key = TRY(next_key(first));
          if (!key) break;
          TRY(colon());
          if (!skip_ws()) return err_peek("EOF while parsing a value");
          // operator[] finds an existing member or appends a new one, so a repeated key in
          // schemaless data keeps its first place and takes its last value. Declared records
          // refuse repeats instead.
          out[*key] = TRY(any_value());
        }
        ++pos_;
        leave();
        return out;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n = TRY(number());
          if (n.kind == Number::Unsigned) return Json(n.u);
          if (n.kind == Number::Negative) return Json(n.i);
          return Json(n.f);
        }
        return err_peek("expected value");
    }
  }
};

}  // namespace

// Each scalar node is created on the first call and shared from then on. Initialising a
// function-local static is thread-safe, and sharing works because the readers take the nodes as
// const and do not change them.
TypeRef text() { static TypeRef t = make(Kind::Text); return t; }
TypeRef boolean() { static TypeRef t = make(Kind::Boolean); return t; }
TypeRef u8() { static TypeRef t = make(Kind::U8); return t; }
TypeRef u16() { static TypeRef t = make(Kind::U16); return t; }
TypeRef u32() { static TypeRef t = make(Kind::U32); return t; }
TypeRef u64() { static TypeRef t = make(Kind::U64); return t; }
TypeRef usize() { static TypeRef t = make(Kind::Usize); return t; }
TypeRef i32() { static TypeRef t = make(Kind::I32); return t; }
TypeRef i64() { static TypeRef t = make(Kind::I64); return t; }
TypeRef f64() { static TypeRef t = make(Kind::F64); return t; }
TypeRef any() { static TypeRef t = make(Kind::Any); return t; }

TypeRef array_of(TypeRef element) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::Array;
  t->inner = std::move(element);
  return t;
}
TypeRef optional(TypeRef inner) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::Optional;
  t->inner = std::move(inner);
  return t;
}
// Shares the spec rather than copying it, so one spec can serve several fields or schemas.
TypeRef record(std::shared_ptr<const RecordSpec> spec) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::Record;
  t->record = std::move(spec);
  return t;
}
TypeRef enumeration(std::vector<std::string> words) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::Enumeration;
  t->enumeration = std::make_shared<EnumSpec>(EnumSpec{std::move(words)});
  return t;
}

// The null here is only a placeholder, since the readers consult the default of Presence::Default
// fields alone.
Field required(std::string key, TypeRef type) { return Field{std::move(key), std::move(type), Presence::Required, nullptr}; }
// The readers copy the default into the result without checking it against the type, so it must
// already have the normalised form that reading such a value would give.
Field with_default(std::string key, TypeRef type, Json default_value) {
  return Field{std::move(key), std::move(type), Presence::Default, std::move(default_value)};
}

Result<Json> read_from_value(const Type& type, const Json& value) {
  // Failures of the input come back as messages; this catches what the library or an allocation
  // may throw, so that callers see one kind of error. The original exception text is dropped.
  try {
    return value_read(type, value);
  } catch (const std::exception&) {
    return fail(std::string("invalid value"));
  }
}

Result<Json> read_from_text(const Type& type, std::string_view text) {
  try {
    TextReader reader(text);
    return reader.read_top(type);
  } catch (const std::exception&) {
    return fail(std::string("invalid value"));
  }
}

// Names a value for the "invalid type" messages. Scalars show their content, but arrays and
// objects give only their shape, which keeps the message short however large the value is.
std::string found_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return integer_found(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return integer_found(value.get<std::int64_t>());
    case Json::value_t::number_float: return float_found(value.get<double>());
    case Json::value_t::string: return "string " + debug_string(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string shortest_double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. That
  // is far below 64 characters, so the buffer suffices.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Zero leaves before the layout rules are applied but keeps its sign, so -0.0 prints as -0.0.
  if (digits == "0") return sign + "0.0";
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // position of the decimal point after the first kk digits
  // k is how many zeros the digits lack before the decimal point. For 100 the digits are 1, kk is
  // 3 and k is 2, giving 100.0. For 1.5 the digits are 15, kk is 1 and k is -1, so the point goes
  // inside them.
  const int k = kk - length;
  std::string out = sign;
  // The branches depend on their order. 1e16 has kk = 17, misses the plain forms and prints as
  // 1e16. 0.00001 has kk = -4 and gets four zeros after the point, while 0.000001 has kk = -5 and
  // prints as 1e-6. With several digits the exponent form takes a point after the first, as in
  // 1.234e23.
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

// One name stands alone, two are joined by "or", and three or more become "one of `a`, `b`, `c`".
// unknown_field and unknown_variant deal with an empty list before calling.
std::string name_list(const std::vector<std::string>& names) {
  if (names.size() == 1) return "`" + names[0] + "`";
  if (names.size() == 2) return "`" + names[0] + "` or `" + names[1] + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + names[i] + "`";
  }
  return out;
}

// The pointer refers into payload, so it is valid only while payload lives and is not changed. A
// member that is present with the value null counts as found; a payload that is not an object is
// reported as a missing key.
Result<const Json*> lookup_command_argument(std::string_view command, std::string_view key, const Json& payload) {
  if (payload.is_object()) {
    auto it = payload.find(std::string(key));
    if (it != payload.end()) return &*it;
  }
  return fail(fmt::format("command {} missing required key {}", command, key));
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

Result<Json> decode_record_argument(std::string_view command, std::string_view key, const Json& payload,
                                    const Type& type) {
  // Both failures get the same wrapping, so a missing member names the command twice: invalid args
  // `id` for command `open`: command open missing required key id. Since the lookup comes first,
  // an absent argument fails even when its type is optional.
  auto found = lookup_command_argument(command, key, payload);
  if (!found) return fail(invalid_args_text(key, command, found.error()));
  auto value = read_from_value(type, **found);
  if (!value) return fail(invalid_args_text(key, command, value.error()));
  return value;
}

}  // namespace dovevid::record
