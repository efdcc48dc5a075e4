#include "base/json.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"

namespace dovevid {
namespace {

// Builds an ordered_json DOM from SAX events and refuses a second member of the same name in one object.
class StrictDomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictDomBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (stack_.size() >= max_depth_) return false;
    if (!put(Json::object())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool key(string_t& k) {
    Json* object = stack_.back();
    if (object->contains(k)) {
      duplicate_ = true;
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() >= max_depth_) return false;
    if (!put(Json::array())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json take() { return std::move(root_); }

 private:
  bool put(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      last_ = &root_;
      return true;
    }
    Json* parent = stack_.back();
    if (parent->is_object()) {
      auto [it, inserted] = parent->emplace(pending_key_, std::move(value));
      last_ = &it.value();
    } else {
      parent->push_back(std::move(value));
      last_ = &parent->back();
    }
    return true;
  }

  std::size_t max_depth_;
  Json root_;
  Json* last_ = nullptr;
  std::vector<Json*> stack_;
  std::string pending_key_;
  bool duplicate_ = false;
};

Result<std::string> dump(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return fail("JSON 序列化失败：文本不是有效的 UTF-8");
  }
}

}  // namespace

Result<Json> parse_json_strict(std::string_view bytes, std::string_view error_message, StrictJsonLimits limits) {
  if (bytes.size() > limits.max_bytes) return fail(std::string(error_message));
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
    return fail(std::string(error_message));
  // The lexer itself refuses ill-formed UTF-8 inside strings, and any non-ASCII byte outside them.
  StrictDomBuilder builder(limits.max_depth);
  bool parsed = false;
  try {
    // strict=true: the parser itself refuses anything but white space after the value.
    parsed = Json::sax_parse(bytes.begin(), bytes.end(), &builder, Json::input_format_t::json, true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) return fail(std::string(error_message));
  return builder.take();
}

Result<std::string> dump_json_compact(const Json& value) { return dump(value, -1); }
Result<std::string> dump_json_pretty(const Json& value) { return dump(value, 2); }

Status require_exact_members(const Json& object, std::initializer_list<std::string_view> names,
                             std::string_view message) {
  if (!object.is_object() || object.size() != names.size()) return fail(std::string(message));
  for (std::string_view name : names) {
    if (!object.contains(std::string(name))) return fail(std::string(message));
  }
  return ok();
}

Status require_members_in_order(const Json& object, std::initializer_list<std::string_view> names,
                                std::string_view message) {
  if (!object.is_object() || object.size() != names.size()) return fail(std::string(message));
  auto it = object.begin();
  for (std::string_view name : names) {
    if (it.key() != name) return fail(std::string(message));
    ++it;
  }
  return ok();
}

bool has_only_members(const Json& object, std::initializer_list<std::string_view> known) {
  if (!object.is_object()) return false;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (std::find(known.begin(), known.end(), std::string_view(it.key())) == known.end()) return false;
  return true;
}

Status require_known_members(const Json& object, std::initializer_list<std::string_view> required,
                             std::initializer_list<std::string_view> optional, std::string_view message) {
  if (!object.is_object()) return fail(std::string(message));
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string_view key = it.key();
    if (std::find(required.begin(), required.end(), key) == required.end() &&
        std::find(optional.begin(), optional.end(), key) == optional.end())
      return fail(std::string(message));
  }
  for (std::string_view name : required)
    if (!object.contains(std::string(name))) return fail(std::string(message));
  return ok();
}

Result<const Json*> json_member(const Json& object, std::string_view key, std::string_view message) {
  if (!object.is_object()) return fail(std::string(message));
  auto it = object.find(std::string(key));
  if (it == object.end()) return fail(std::string(message));
  return &*it;
}

Result<std::string> json_string(const Json& object, std::string_view key, std::string_view message) {
  const Json* member = TRY(json_member(object, key, message));
  if (!member->is_string()) return fail(std::string(message));
  return member->get<std::string>();
}

Result<bool> json_bool(const Json& object, std::string_view key, std::string_view message) {
  const Json* member = TRY(json_member(object, key, message));
  if (!member->is_boolean()) return fail(std::string(message));
  return member->get<bool>();
}

Result<std::uint64_t> json_u64(const Json& object, std::string_view key, std::string_view message) {
  const Json* member = TRY(json_member(object, key, message));
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  if (member->is_number_integer() && member->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(member->get<std::int64_t>());
  return fail(std::string(message));
}

Result<std::int64_t> json_i64(const Json& object, std::string_view key, std::string_view message) {
  const Json* member = TRY(json_member(object, key, message));
  if (member->is_number_unsigned()) {
    auto v = member->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return fail(std::string(message));
    return static_cast<std::int64_t>(v);
  }
  if (member->is_number_integer()) return member->get<std::int64_t>();
  return fail(std::string(message));
}

Result<std::optional<std::string>> json_optional_string(const Json& object, std::string_view key,
                                                        std::string_view message) {
  if (!object.is_object()) return fail(std::string(message));
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(std::string(message));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<std::uint64_t>> json_optional_u64(const Json& object, std::string_view key,
                                                       std::string_view message) {
  if (!object.is_object()) return fail(std::string(message));
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(TRY(json_u64(object, key, message)));
}

Json sorted_object(const Json& object) {
  if (!object.is_object()) return object;
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = object.at(k);
  return out;
}

}  // namespace dovevid
