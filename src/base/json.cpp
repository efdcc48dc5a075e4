#include "base/json.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "base/wipe.hpp"

// The strict reader is also the reader of page calls, whose arguments carry passphrases and passwords. The
// lexer keeps every token it reads in two buffers of its own (the decoded text, and the raw bytes for error
// messages) and frees them as they are, so a secret it read would stay in freed heap memory. Both buffers
// are given allocators that zero them before they are freed: the decoded text through the string type of the
// JSON type the lexer is instantiated with, the raw bytes through the byte type of its input, whose
// std::allocator is ours (a standard template may be specialised for a type of the program).
namespace dovevid::detail {
enum class WipedByte : unsigned char {};

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    wipe_memory(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};
}  // namespace dovevid::detail

template <>
struct std::allocator<dovevid::detail::WipedByte> {
  using value_type = dovevid::detail::WipedByte;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  allocator() = default;
  template <class U>
  allocator(const allocator<U>&) {}
  value_type* allocate(std::size_t n) { return static_cast<value_type*>(::operator new(n)); }
  void deallocate(value_type* p, std::size_t n) {
    dovevid::wipe_memory(p, n);
    ::operator delete(p);
  }
  bool operator==(const allocator&) const { return true; }
};

namespace dovevid {
namespace {

using WipedString = std::basic_string<char, std::char_traits<char>, detail::WipingAllocator<char>>;
// Only its lexer and parser are used; no value of this type is ever built.
using LexerJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, WipedString>;
using WipedInput = nlohmann::detail::iterator_input_adapter<const detail::WipedByte*>;

// Builds an ordered_json DOM from SAX events and refuses a second member of the same name in one object.
// ordered_json keeps an object's members in a vector of pairs with a const name; growing it copies the pairs
// (their values among them) and frees the old ones unwiped. So an object's members are gathered in a vector
// of plain pairs, which moves them as it grows, and put into the object at its end with room made first.
class StrictDomBuilder {
 public:
  using number_integer_t = LexerJson::number_integer_t;
  using number_unsigned_t = LexerJson::number_unsigned_t;
  using number_float_t = LexerJson::number_float_t;
  using string_t = LexerJson::string_t;
  using binary_t = LexerJson::binary_t;

  explicit StrictDomBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::string(v.data(), v.size()))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (stack_.size() >= max_depth_) return false;
    if (!put(Json::object())) return false;
    stack_.push_back(Frame{last_, {}});
    return true;
  }
  bool key(string_t& k) {
    std::string_view name(k.data(), k.size());
    for (const auto& member : stack_.back().members) {
      if (member.first == name) {
        duplicate_ = true;
        return false;
      }
    }
    pending_key_.assign(name);
    return true;
  }
  bool end_object() {
    Frame& frame = stack_.back();
    auto& object = frame.value->get_ref<Json::object_t&>();
    object.reserve(frame.members.size());
    for (auto& member : frame.members)
      object.Json::object_t::Container::emplace_back(std::move(member.first), std::move(member.second));
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() >= max_depth_) return false;
    if (!put(Json::array())) return false;
    stack_.push_back(Frame{last_, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json take() { return std::move(root_); }
  // After a refusal: what was read so far is wiped, not only dropped.
  void discard() {
    for (auto& frame : stack_)
      for (auto& member : frame.members) wipe_json_strings(member.second);
    wipe_json_strings(root_);
  }

 private:
  struct Frame {
    Json* value;
    std::vector<std::pair<std::string, Json>> members;  // objects only
  };

  bool put(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      last_ = &root_;
      return true;
    }
    Frame& parent = stack_.back();
    if (parent.value->is_object()) {
      parent.members.emplace_back(std::move(pending_key_), std::move(value));
      last_ = &parent.members.back().second;
    } else {
      parent.value->push_back(std::move(value));
      last_ = &parent.value->back();
    }
    return true;
  }

  std::size_t max_depth_;
  Json root_;
  Json* last_ = nullptr;
  std::vector<Frame> stack_;
  std::string pending_key_;
  bool duplicate_ = false;
};

// Replies carry one-time secrets (a new token) and documents may too, so the writer leaves no copy behind
// either: the text grows in a string whose every released buffer is zeroed, and the serializer's own 512-byte
// buffer for escaped strings, which still holds the last strings it wrote, is overwritten by one more string
// whose output is thrown away.
class WipedOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  WipedOutput(WipedString& out, const bool& discard) : out_(out), discard_(discard) {}
  void write_character(char c) override {
    if (!discard_) out_.push_back(c);
  }
  void write_characters(const char* s, std::size_t length) override {
    if (!discard_) out_.append(s, length);
  }

 private:
  WipedString& out_;
  const bool& discard_;
};

Result<std::string> dump(const Json& value, int indent) {
  WipedString text;
  bool discard = false;
  bool written = false;
  nlohmann::detail::serializer<Json> serializer(std::make_shared<WipedOutput>(text, discard), ' ',
                                                Json::error_handler_t::strict);
  try {
    if (indent >= 0)
      serializer.dump(value, true, false, static_cast<unsigned int>(indent));
    else
      serializer.dump(value, false, false, 0);
    written = true;
  } catch (const std::exception&) {
  }
  discard = true;
  try {
    serializer.dump(Json(std::string(600, ' ')), false, false, 0);
  } catch (const std::exception&) {
  }
  if (!written) return fail("JSON 序列化失败：文本不是有效的 UTF-8");
  return std::string(text.data(), text.size());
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
    // What Json::sax_parse does for JSON text, with the wiping lexer; strict: the parser itself refuses
    // anything but white space after the value.
    const auto* first = reinterpret_cast<const detail::WipedByte*>(bytes.data());
    parsed = nlohmann::detail::parser<LexerJson, WipedInput>(WipedInput(first, first + bytes.size()), nullptr, true,
                                                             false)
                 .sax_parse(&builder, true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) {
    builder.discard();
    return fail(std::string(error_message));
  }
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
