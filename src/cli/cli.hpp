#pragma once
// The command-line front end: switch table entries, the shared option grammar and the runner frame.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::cli {

// The whole argument list: [0] program, [1] switch, [2..] the switch's arguments.
using Arguments = std::vector<std::string>;

enum class RunOutcome { Success, NotReady };

// A switch's family: reads its options from the arguments and runs its operation; returns the outcome or
// the message that the entry prints after the switch's failure prefix.
using SwitchRunner = Result<RunOutcome> (*)(const Arguments& arguments);

enum class CountRule { Any, Exactly, AtLeast, OneOf };
struct ArgumentCount {
  CountRule rule = CountRule::Any;
  std::size_t a = 0;
  std::size_t b = 0;  // OneOf: a or b
  constexpr bool accepts(std::size_t n) const {
    switch (rule) {
      case CountRule::Any: return true;
      case CountRule::Exactly: return n == a;
      case CountRule::AtLeast: return n >= a;
      case CountRule::OneOf: return n == a || n == b;
    }
    return false;
  }
};

struct SwitchEntry {
  std::string_view name;
  ArgumentCount count;
  std::string_view failure_prefix;  // written before a reader or runner message; empty: the bare message
  SwitchRunner run;
};

// The entry's dispatch over a switch table; returns the process exit code. Without a switch the window
// application runs (`run_window_app`).
//
// Rules every mode keeps, applied here once:
// - at entry, a standard descriptor (0, 1, 2) that the starting process left closed is opened on /dev/null,
//   so that no lock or store file opened later receives that number and, with it, the report;
// - in a switch mode SIGPIPE is ignored: a reader that has gone is a write error, not the end of the process;
// - before the exit code is chosen, standard output and error are flushed and checked: a result that was not
//   fully delivered is a failure (exit 1, the switch's prefix and the system error), never a success.
int dispatch_switch(const Arguments& arguments, const SwitchEntry* table, std::size_t table_size,
                    int (*run_window_app)());

// Opens each closed standard descriptor on /dev/null; false when one stays closed.
bool open_closed_standard_descriptors();

// Writes the whole text to standard output (after anything the stdio buffer still holds). Once standard
// output has failed, nothing more is written and every later call fails the same way:
// "无法写入标准输出：" + the system error.
Status write_cli_stdout(std::string_view text);

// --data-dir and --output, each at most once, both optional.
struct CliCommonTestOptions {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> output;
};
Result<CliCommonTestOptions> parse_cli_common_test_options(const Arguments& arguments);
Result<std::uint32_t> parse_decimal_u32_option(std::string_view name, std::string_view value);
Result<std::uint64_t> parse_decimal_u64_option(std::string_view name, std::string_view value);

// The runner frame: serialises the report in the pretty form, writes it to --output when given (nothing is
// printed if that fails) and prints it with one line feed.
Status publish_cli_report(const std::optional<std::filesystem::path>& output, const Json& report);
// The failure report of the self-tests that emit one.
Status write_cli_failure_report(const std::optional<std::filesystem::path>& output, std::string_view error_code,
                                std::string_view failure_stage);

}  // namespace dovevid::cli
