#pragma once
// The head of an HTTP answer as libcurl hands it over, one line at a time (status lines of interim and
// redirect answers included): header lines in order with trimmed values, obsolete folded lines joined to the
// value before them, and the head's bounds held while it arrives, so that an endless head is never kept.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovevid::platform {

class HttpsHeadReader {
 public:
  enum class Step {
    More,      // a line was taken
    Blank,     // the empty line that ends a head (the caller tells an interim head from the final one)
    TooLarge,  // over the line or byte bound
  };
  HttpsHeadReader(std::size_t line_limit, std::size_t byte_limit) : line_limit_(line_limit), byte_limit_(byte_limit) {}
  // One line as received, with its line end.
  Step feed(std::string_view line);
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  std::size_t line_limit_;
  std::size_t byte_limit_;
  std::size_t bytes_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace dovevid::platform
