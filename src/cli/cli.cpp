#include "cli/cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <set>

#include "base/format.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::cli {
namespace {

// The first error of each standard stream in this mode (0: none so far).
int g_stdout_error = 0;
int g_stderr_error = 0;

// The whole text on `fd`; the error number of a write that failed, else 0. A descriptor that the starting
// process made non-blocking (a shared pipe) is waited on while it is full, not taken for a failure.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
        continue;
      }
      return errno;
    }
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Anything a stdio user left in the buffer goes out first, so the order on the stream holds.
void flush_stdio(std::FILE* stream, int& error) {
  errno = 0;
  if ((std::fflush(stream) != 0 || std::ferror(stream)) && error == 0) error = errno != 0 ? errno : EIO;
}

void write_stderr_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  flush_stdio(stderr, g_stderr_error);
  if (g_stderr_error != 0) return;
  g_stderr_error = write_all(STDERR_FILENO, line);
}

// A mode's last step: its exit code once both streams have been checked. `delivered` is true when the mode
// reported success, i.e. its result is on standard output.
int end_of_mode(int code, bool delivered, std::string_view prefix) {
  flush_stdio(stdout, g_stdout_error);
  if (delivered && g_stdout_error != 0) {
    write_stderr_line(std::string(prefix) + with_os_error("无法写入标准输出：{}", g_stdout_error));
    code = 1;
  }
  flush_stdio(stderr, g_stderr_error);
  if (g_stderr_error != 0 && code == 0) code = 1;
  // The mode is over; what it saw of the streams is not carried into another dispatch in this process.
  g_stdout_error = 0;
  g_stderr_error = 0;
  return code;
}

Result<std::uint64_t> parse_decimal(std::string_view name, std::string_view value, std::uint64_t max) {
  if (value.empty()) return fail(format_message("参数 {} 必须是十进制非负整数", name));
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : value) {
    if (c < '0' || c > '9') return fail(format_message("参数 {} 必须是十进制非负整数", name));
    unsigned digit = static_cast<unsigned>(c - '0');
    if (!overflow && (n > (max - digit) / 10)) overflow = true;
    if (!overflow) n = n * 10 + digit;
  }
  if (overflow) return fail(format_message("参数 {} 超出数值范围", name));
  return n;
}

}  // namespace

bool open_closed_standard_descriptors() {
  // In order: each one opened lands on the lowest free number, which is the closed one itself.
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      int moved = ::dup2(opened, fd);
      ::close(opened);
      if (moved != fd) return false;
    }
  }
  return true;
}

Status write_cli_stdout(std::string_view text) {
  flush_stdio(stdout, g_stdout_error);
  if (g_stdout_error == 0) g_stdout_error = write_all(STDOUT_FILENO, text);
  if (g_stdout_error != 0) return fail(with_os_error("无法写入标准输出：{}", g_stdout_error));
  return ok();
}

int dispatch_switch(const Arguments& arguments, const SwitchEntry* table, std::size_t table_size,
                    int (*run_window_app)()) {
  // Without its standard descriptors the process could not say anything safely.
  if (!open_closed_standard_descriptors()) return 1;
  g_stdout_error = 0;
  g_stderr_error = 0;
  if (arguments.size() <= 1) return run_window_app();
  std::signal(SIGPIPE, SIG_IGN);
  const std::string& name = arguments[1];
  const SwitchEntry* entry = nullptr;
  for (std::size_t i = 0; i < table_size; ++i) {
    if (table[i].name == name) {
      entry = &table[i];
      break;
    }
  }
  if (!entry) {
    write_stderr_line("不支持的命令：" + name);
    return end_of_mode(2, false, "");
  }
  if (!entry->count.accepts(arguments.size() - 2)) {
    write_stderr_line("命令参数数量无效");
    return end_of_mode(2, false, "");
  }
  Result<RunOutcome> outcome = fail("内部错误");
  // A runner never throws by design; should a library throw all the same, the switch still fails with a
  // message and an exit status instead of ending the process abnormally.
  try {
    outcome = entry->run(arguments);
  } catch (const std::exception&) {
  }
  if (!outcome) {
    write_stderr_line(std::string(entry->failure_prefix) + outcome.error());
    return end_of_mode(1, false, entry->failure_prefix);
  }
  return end_of_mode(*outcome == RunOutcome::NotReady ? 2 : 0, true, entry->failure_prefix);
}

Result<CliCommonTestOptions> parse_cli_common_test_options(const Arguments& arguments) {
  CliCommonTestOptions options;
  for (std::size_t i = 2; i < arguments.size(); i += 2) {
    const std::string& option = arguments[i];
    if (i + 1 >= arguments.size()) return fail(format_message("参数 {} 缺少路径值", option));
    const std::string& value = arguments[i + 1];
    if (value.empty()) return fail(format_message("参数 {} 的路径不能为空", option));
    std::optional<std::filesystem::path>* slot = nullptr;
    if (option == "--data-dir")
      slot = &options.data_dir;
    else if (option == "--output")
      slot = &options.output;
    else
      return fail(format_message("不支持的参数：{}", option));
    if (slot->has_value()) return fail(format_message("参数 {} 不能重复", option));
    *slot = std::filesystem::path(value);
  }
  return options;
}

Result<std::uint32_t> parse_decimal_u32_option(std::string_view name, std::string_view value) {
  return static_cast<std::uint32_t>(TRY(parse_decimal(name, value, UINT32_MAX)));
}

Result<std::uint64_t> parse_decimal_u64_option(std::string_view name, std::string_view value) {
  return parse_decimal(name, value, UINT64_MAX);
}

Status publish_cli_report(const std::optional<std::filesystem::path>& output, const Json& report) {
  std::string text = TRY(dump_json_pretty(report));
  if (output) TRY(storage::write_cli_json_output(*output, text));
  text.push_back('\n');
  return write_cli_stdout(text);
}

Status write_cli_failure_report(const std::optional<std::filesystem::path>& output, std::string_view error_code,
                                std::string_view failure_stage) {
  Json report = Json::object();
  report["success"] = false;
  report["errorCode"] = std::string(error_code);
  report["failureStage"] = std::string(failure_stage);
  report["privateInputsOmitted"] = true;
  return publish_cli_report(output, report);
}

}  // namespace dovevid::cli
