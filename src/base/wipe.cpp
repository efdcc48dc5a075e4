#include "base/wipe.hpp"

#include <string.h>

namespace dovevid {

void wipe_memory(void* bytes, std::size_t size) {
  if (bytes != nullptr && size > 0) explicit_bzero(bytes, size);
}

void wipe_string(std::string& text) {
  // The whole capacity: the bytes past the length may still hold an older, longer value.
  wipe_memory(text.data(), text.capacity());
  text.clear();
}

namespace {

void wipe_value(Json& value) {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) wipe_value(it.value());
  } else if (value.is_array()) {
    for (auto& element : value) wipe_value(element);
  }
}

}  // namespace

void wipe_json_strings(Json& value) {
  wipe_value(value);
  value = nullptr;
}

}  // namespace dovevid
