#pragma once
// The one error convention of the program: a value, or the user-facing (Chinese) message.
#include <expected>
#include <string>
#include <utility>

namespace dovevid {

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

}  // namespace dovevid

// TRY(expr): evaluates a Result; on failure returns its message from the enclosing function, otherwise yields
// the value (or nothing for Result<void>). Uses a GNU statement expression, which g++ and clang both accept.
#define TRY(...)                                                              \
  ({                                                                          \
    auto dovevid_try_result_ = (__VA_ARGS__);                                 \
    if (!dovevid_try_result_.has_value())                                     \
      return ::std::unexpected<::std::string>(                                \
          ::std::move(dovevid_try_result_).error());                          \
    ::std::move(dovevid_try_result_).value();                                 \
  })
