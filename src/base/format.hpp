#pragma once
// Message formatting. Messages carry "{}" placeholders; the system error goes in as strerror text followed by
// " (os error N)".
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace dovevid {

// "No such file or directory (os error 2)"
std::string os_error_text(int error_number);

// Fills the "{}" placeholders of a message template at run time; a template that does not fit its arguments
// yields the template itself rather than throwing.
template <class... Args>
std::string format_message(std::string_view message_template, Args&&... args) {
  try {
    return fmt::format(fmt::runtime(message_template), std::forward<Args>(args)...);
  } catch (const fmt::format_error&) {
    return std::string(message_template);
  }
}

// A message template whose single "{}" receives the system error text.
inline std::string with_os_error(std::string_view message_template, int error_number) {
  return format_message(message_template, os_error_text(error_number));
}

}  // namespace dovevid
