/*
 * Reads JSON into a tree that remembers source positions, then fits the tree to a record
 * description, so that errors can name a line and column. Parser makes the tree in one forward
 * pass; read_record matches it against a RecordSpec and calls read_field for the values, which
 * calls read_record again for lists of records. The result holds one FieldValue per described
 * field, in the order of the description and not of the input. Strings quoted in error messages go
 * through json_quote.
 */
#include "browser_kernel/record_json.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace dovevid::browser_kernel {
namespace {

// The outermost value has depth 0, so 64 nested arrays around a number are accepted and one more
// level is refused. The limit keeps hostile or broken input from exhausting the stack.
constexpr std::size_t kMaxDepth = 64;

std::string at(std::string message, JsonPos pos) {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Accepts exactly one value with optional whitespace around it. An empty input fails in value
  // with the EOF message.
  Result<JsonNode> document() {
    skip_ws();
    JsonNode node = TRY(value(0));
    skip_ws();
    if (i_ < s_.size()) {
      advance();
      return fail(at("trailing characters", pos_));
    }
    return node;
  }

 private:
  // The one place that moves i_, which keeps pos_ in step with it. Columns count bytes: a two-byte
  // UTF-8 character adds 2. A newline sets the column to 0, so the first byte after it is column
  // 1. The caller must make sure that a byte is left.
  void advance() {
    if (s_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    ++i_;
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) advance();
  }
  // Expects i_ on the offending byte and consumes it first, so the reported column is that of the
  // byte itself. At the end of input the last position is reported.
  std::unexpected<std::string> error(std::string_view what) {
    if (i_ < s_.size()) advance();
    return fail(at(std::string(what), pos_));
  }
  // Consumes nothing unless the whole word matches, so the caller can try the next word at the
  // same place.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    for (std::size_t k = 0; k < word.size(); ++k) advance();
    return true;
  }

  // The caller has skipped leading whitespace; the first byte decides the kind. On success i_
  // stands right behind the value and node.end holds that position.
  Result<JsonNode> value(std::size_t depth) {
    if (depth > kMaxDepth) return error("recursion limit exceeded");
    if (i_ >= s_.size()) return fail(at("EOF while parsing a value", pos_));
    JsonNode node;
    char c = s_[i_];
    if (c == '{') {
      advance();
      node.kind = JsonNode::Kind::Object;
      skip_ws();
      // The empty object is handled outside the loop, because inside it a key is required. That is
      // also why {"a":1,} fails: after the comma the closing brace is not a quote.
      if (i_ < s_.size() && s_[i_] == '}') {
        advance();
      } else {
        for (;;) {
          skip_ws();
          if (i_ >= s_.size()) return fail(at("EOF while parsing an object", pos_));
          if (s_[i_] != '"') return error("key must be a string");
          std::string key = TRY(string());
          // Saved now because pos_ moves on through the value; errors about an unknown or repeated
          // key point here. Repeated keys are kept in the tree and refused later by read_record.
          JsonPos key_end = pos_;
          skip_ws();
          if (i_ >= s_.size()) return fail(at("EOF while parsing an object", pos_));
          if (s_[i_] != ':') return error("expected `:`");
          advance();
          skip_ws();
          JsonNode member = TRY(value(depth + 1));
          node.members.emplace_back(std::move(key), std::move(member));
          node.key_ends.push_back(key_end);
          skip_ws();
          if (i_ >= s_.size()) return fail(at("EOF while parsing an object", pos_));
          if (s_[i_] == ',') {
            advance();
            continue;
          }
          if (s_[i_] == '}') {
            advance();
            break;
          }
          return error("expected `,` or `}`");
        }
      }
    } else if (c == '[') {
      advance();
      node.kind = JsonNode::Kind::Array;
      skip_ws();
      // As with objects, only this branch accepts a closing bracket without a value, so [1,] is an
      // error.
      if (i_ < s_.size() && s_[i_] == ']') {
        advance();
      } else {
        for (;;) {
          skip_ws();
          node.items.push_back(TRY(value(depth + 1)));
          skip_ws();
          if (i_ >= s_.size()) return fail(at("EOF while parsing a list", pos_));
          if (s_[i_] == ',') {
            advance();
            continue;
          }
          if (s_[i_] == ']') {
            advance();
            break;
          }
          return error("expected `,` or `]`");
        }
      }
    } else if (c == '"') {
      node.kind = JsonNode::Kind::String;
      node.text = TRY(string());
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (literal("true")) {
        node.kind = JsonNode::Kind::Bool;
        node.boolean = true;
      } else if (literal("false")) {
        node.kind = JsonNode::Kind::Bool;
      } else if (literal("null")) {
        node.kind = JsonNode::Kind::Null;
      } else {
        return error("expected value");
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      TRY(number(node));
    } else {
      return error("expected value");
    }
    node.end = pos_;
    return node;
  }

  // Follows the JSON grammar: no leading plus, no leading zero as in 01, and at least one digit
  // after a point or an exponent. The notation decides the kind, so 1.0 and 1e3 are floats
  // although they are whole.
  Status number(JsonNode& node) {
    std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      advance();
    }
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (!digit()) return error("invalid number");
    if (s_[i_] == '0') {
      advance();
      if (digit()) return error("invalid number");
    } else {
      while (digit()) advance();
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      advance();
      if (!digit()) return error("invalid number");
      while (digit()) advance();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      advance();
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) advance();
      if (!digit()) return error("invalid number");
      while (digit()) advance();
    }
    node.text = std::string(s_.substr(start, i_ - start));
    if (is_float) {
      node.kind = JsonNode::Kind::Float;
      // Shown as a float value would be: a whole number keeps one fractional digit.
      try {
        // 5e0 becomes 5 and is shown as 5.0, while 1.50 becomes 1.5. A value out of range such as
        // 1e400 makes stod throw, and the source text is kept.
        double v = std::stod(node.text);
        std::string shown = fmt::format("{}", v);
        if (shown.find_first_of(".eEn") == std::string::npos) shown += ".0";
        node.text = shown;
      } catch (...) {
      }
      return ok();
    }
    node.kind = negative ? JsonNode::Kind::NegInt : JsonNode::Kind::UInt;
    if (!negative) {
      std::uint64_t v = 0;
      for (char d : node.text) {
        std::uint64_t digit_value = static_cast<std::uint64_t>(d - '0');
        // Tests before multiplying, since the product could wrap. For 18446744073709551615 the
        // last step compares 1844674407370955161 with the same number and passes; with a final 6
        // the bound is one lower and the overflow is flagged.
        if (v > (UINT64_MAX - digit_value) / 10) {
          node.uint_overflow = true;
          break;
        }
        v = v * 10 + digit_value;
      }
      // After an overflow this holds just the leading digits, so uint_overflow has to be checked
      // before the number is used.
      node.uint = v;
    }
    return ok();
  }

  // Expects i_ on the opening quote and returns the unescaped text with i_ behind the closing one.
  Result<std::string> string() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) return fail(at("EOF while parsing a string", pos_));
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        advance();
        break;
      }
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        advance();
        if (i_ >= s_.size()) return fail(at("EOF while parsing a string", pos_));
        char e = s_[i_];
        advance();
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            char32_t cp = TRY(hex4());
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (s_.substr(i_, 2) != "\\u") return error("unexpected end of hex escape");
              advance();
              advance();
              char32_t low = TRY(hex4());
              if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
              // Joins the two halves of a surrogate pair: D83D and DE00 give 10000 + F400 + 200 =
              // 1F600, all in hex.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              // A low half without a high one is no code point and has no valid UTF-8 form.
              return error("lone leading surrogate in hex escape");
            }
            append_utf8(out, cp);
            break;
          }
          // The escape letter is already consumed, so the position is right as it is; error would
          // step one byte too far.
          default: return fail(at("invalid escape", pos_));
        }
        continue;
      }
      std::size_t p = i_;
      // Decoding moves p behind the character while i_ stays, so the bytes can be copied unchanged
      // before advance walks over them.
      auto cp = decode_utf8(s_, p);
      if (!cp) return error("invalid unicode code point");
      out.append(s_.substr(i_, p - i_));
      while (i_ < p) advance();
    }
    return out;
  }

  Result<char32_t> hex4() {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail(at("EOF while parsing a string", pos_));
      char h = s_[i_];
      int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
      if (d < 0) return error("invalid escape");
      advance();
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  }

  // A view: the caller's bytes have to outlive the parser.
  std::string_view s_;
  std::size_t i_ = 0;
  JsonPos pos_;
};

std::string found_text(const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Bool: return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case JsonNode::Kind::UInt:
    case JsonNode::Kind::NegInt: return fmt::format("integer `{}`", n.text);
    case JsonNode::Kind::Float: return fmt::format("floating point `{}`", n.text);
    // Quoting keeps a text with line breaks on one line of the message.
    case JsonNode::Kind::String: return fmt::format("string {}", json_quote(n.text));
    case JsonNode::Kind::Array: return "sequence";
    case JsonNode::Kind::Object: return "map";
  }
  return "value";
}

std::string_view width_name(FieldType t) {
  switch (t) {
    case FieldType::U8: return "u8";
    case FieldType::U16: return "u16";
    case FieldType::U32: return "u32";
    default: return "u64";
  }
}

// The largest accepted value, inclusive: 255 fits a U8 and 256 does not. The default covers the
// 64-bit width, as read_field has dealt with strings and records before it asks.
std::uint64_t width_max(FieldType t) {
  switch (t) {
    case FieldType::U8: return 0xFF;
    case FieldType::U16: return 0xFFFF;
    case FieldType::U32: return 0xFFFFFFFFull;
    default: return UINT64_MAX;
  }
}

// Sets present, which read_record uses to tell a repeated field from a first one. A null is
// refused for every type, so an optional field has to be left out instead.
Result<FieldValue> read_field(const JsonNode& n, const FieldSpec& f) {
  FieldValue v;
  v.present = true;
  switch (f.type) {
    case FieldType::String:
      if (n.kind != JsonNode::Kind::String)
        return fail(at(fmt::format("invalid type: {}, expected a string", found_text(n)), n.end));
      v.text = n.text;
      return v;
    case FieldType::Record: {
      if (n.kind != JsonNode::Kind::Array)
        return fail(at(fmt::format("invalid type: {}, expected a sequence", found_text(n)), n.end));
      // A Record field must have its element description set, since it is dereferenced here. The
      // first bad item ends the whole read.
      for (const JsonNode& item : n.items) v.records.push_back(TRY(read_record(item, *f.element)));
      return v;
    }
    default:
      // A negative or too large integer is an invalid value, other kinds are an invalid type: for
      // a U16, 70000 gives the first message and 7.0 the second. Even -0 counts as negative.
      if (n.kind == JsonNode::Kind::NegInt || (n.kind == JsonNode::Kind::UInt && (n.uint_overflow || n.uint > width_max(f.type)))) {
        if (n.kind == JsonNode::Kind::UInt && n.uint_overflow)
          return fail(at(fmt::format("invalid value: integer `{}`, expected {}", n.text, width_name(f.type)), n.end));
        return fail(at(fmt::format("invalid value: integer `{}`, expected {}", n.text, width_name(f.type)), n.end));
      }
      if (n.kind != JsonNode::Kind::UInt)
        return fail(at(fmt::format("invalid type: {}, expected {}", found_text(n), width_name(f.type)), n.end));
      v.number = n.uint;
      return v;
  }
}

}  // namespace

Result<JsonNode> parse_record_json(std::string_view bytes) { return Parser(bytes).document(); }

// Takes an object by field name or an array by position. Optional fields that are absent stay in
// the result with present unset, so callers can index it by the description.
Result<std::vector<FieldValue>> read_record(const JsonNode& node, const RecordSpec& spec) {
  std::vector<FieldValue> out(spec.fields.size());
  if (node.kind == JsonNode::Kind::Object) {
    for (std::size_t m = 0; m < node.members.size(); ++m) {
      const auto& [key, value] = node.members[m];
      // The number of fields serves as the mark for a name that was not found.
      std::size_t index = spec.fields.size();
      for (std::size_t k = 0; k < spec.fields.size(); ++k)
        if (spec.fields[k].name == key) index = k;
      if (index == spec.fields.size()) {
        std::string names;
        for (std::size_t k = 0; k < spec.fields.size(); ++k) {
          if (k) names += ", ";
          names += fmt::format("`{}`", spec.fields[k].name);
        }
        return fail(at(fmt::format("unknown field `{}`, expected one of {}", key, names), node.key_ends[m]));
      }
      if (out[index].present) return fail(at(fmt::format("duplicate field `{}`", key), node.key_ends[m]));
      out[index] = TRY(read_field(value, spec.fields[index]));
    }
    // Runs after all members are read, because they may come in any order. The first missing field
    // of the description is reported, at the end of the object.
    for (std::size_t k = 0; k < spec.fields.size(); ++k)
      if (!out[k].present && spec.fields[k].required)
        return fail(at(fmt::format("missing field `{}`", spec.fields[k].name), node.end));
    return out;
  }
  if (node.kind == JsonNode::Kind::Array) {
    for (std::size_t k = 0; k < spec.fields.size(); ++k) {
      // A short array is accepted when the fields it leaves out are optional: with three fields
      // and an optional last one, two items are enough and one is not.
      if (k >= node.items.size()) {
        if (spec.fields[k].required)
          return fail(at(fmt::format("invalid length {}, expected struct {} with {} elements", node.items.size(),
                                     spec.name, spec.fields.size()),
                         node.end));
        continue;
      }
      out[k] = TRY(read_field(node.items[k], spec.fields[k]));
    }
    if (node.items.size() > spec.fields.size()) return fail(at("trailing characters", node.items[spec.fields.size()].end));
    return out;
  }
  return fail(at(fmt::format("invalid type: {}, expected struct {}", found_text(node), spec.name), node.end));
}

// The text is parsed to its end before fields are looked at, so a syntax error near the end is
// reported rather than an unknown field near the start.
Result<std::vector<FieldValue>> read_record_bytes(std::string_view bytes, const RecordSpec& spec) {
  JsonNode node = TRY(parse_record_json(bytes));
  return read_record(node, spec);
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace dovevid::browser_kernel
