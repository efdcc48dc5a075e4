/*
 * Runs the command-line dispatcher over a small switch table and calls the option parsers and
 * report writers directly. The table's runners return a fixed outcome, throw, parse options or
 * print, so exit codes and messages can be traced to the dispatcher. The tests share the process's
 * real standard streams: those that redirect descriptor 1 restore it before they assert, so later
 * output goes to the right place.
 */
#include "cli/cli.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "support/test_env.hpp"

using namespace dovevid;
using namespace dovevid::cli;

namespace {

int g_window_runs = 0;
int fake_window() {
  ++g_window_runs;
  return 0;
}
Result<RunOutcome> ok_runner(const Arguments&) { return RunOutcome::Success; }
Result<RunOutcome> not_ready_runner(const Arguments&) { return RunOutcome::NotReady; }
// The exception bypasses the Result. The dispatcher catches it and reports the "内部错误" it had
// preset as the outcome.
Result<RunOutcome> throwing_runner(const Arguments&) { throw std::runtime_error("library failure"); }
Result<RunOutcome> common_runner(const Arguments& a) {
  TRY(parse_cli_common_test_options(a));
  return RunOutcome::Success;
}

// Without an output path the report goes only to standard output, where a write error comes back
// as this runner's own error.
Result<RunOutcome> publishing_runner(const Arguments&) {
  TRY(publish_cli_report(std::nullopt, Json::object()));
  return RunOutcome::Success;
}
// A runner that printed through stdio: the frame still finds out at the end.
Result<RunOutcome> stdio_runner(const Arguments&) {
  // The text may still sit in the stdio buffer when the runner reports success, so a failed write
  // shows only at the final flush.
  std::fputs("{}", stdout);
  return RunOutcome::Success;
}

// The entries cover every count rule; an empty {} accepts any number. Counts exclude the program
// and the switch itself.
constexpr SwitchEntry kTable[] = {
    {"--import-profile", {CountRule::Exactly, 1}, "环境归档导入失败：", &ok_runner},
    {"--export-profile", {CountRule::OneOf, 1, 2}, "环境归档导出失败：", &ok_runner},
    {"--cloud-restart-after-exit", {CountRule::AtLeast, 2}, "", &ok_runner},
    {"--diagnostics", {}, "诊断失败：", &common_runner},
    {"--chromium-build-preflight", {}, "Chromium 构建机预检失败：", &not_ready_runner},
    {"--throws-inside", {}, "内部失败：", &throwing_runner},
    {"--publishes", {}, "发布失败：", &publishing_runner},
    {"--prints", {}, "打印失败：", &stdio_runner},
};

int run(std::vector<std::string> args) {
  // Puts the program name at index 0, so a case's first string becomes the switch.
  args.insert(args.begin(), "dovevid");
  return dispatch_switch(args, kTable, std::size(kTable), &fake_window);
}

}  // namespace

TEST(SwitchDispatch, ExitCodesAndStandardError) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Code 2 has two meanings: with a message the switch or its argument count was refused, with
  // empty standard error the runner answered NotReady. Code 1 is a runner failure and carries the
  // entry's prefix.
  const Case cases[] = {
      {{"--import-profile", "a.qvprofile"}, 0, ""},
      {{"--import-profile"}, 2, "命令参数数量无效\n"},
      {{"--import-profile", "a", "b"}, 2, "命令参数数量无效\n"},
      {{"--export-profile", "id", "dest"}, 0, ""},
      {{"--export-profile", "id", "dest", "x"}, 2, "命令参数数量无效\n"},
      {{"--cloud-restart-after-exit", "42"}, 2, "命令参数数量无效\n"},
      {{"--local-api-smoke-test"}, 2, "不支持的命令：--local-api-smoke-test\n"},
      {{""}, 2, "不支持的命令：\n"},
      {{"--Diagnostics"}, 2, "不支持的命令：--Diagnostics\n"},
      {{"/tmp/file.txt"}, 2, "不支持的命令：/tmp/file.txt\n"},
      {{"--diagnostics", "--bogus", "x"}, 1, "诊断失败：不支持的参数：--bogus\n"},
      {{"--chromium-build-preflight", "--require-ready"}, 2, ""},
      {{"--throws-inside"}, 1, "内部失败：内部错误\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    int code = run(c.args);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << c.args[0];
    EXPECT_EQ(err, c.err) << c.args[0];
  }
  // Only a list without a second element starts the window application; the empty string among the
  // cases above counts as an unknown switch.
  g_window_runs = 0;
  EXPECT_EQ(dispatch_switch({"dovevid"}, kTable, std::size(kTable), &fake_window), 0);
  EXPECT_EQ(g_window_runs, 1);
}

// Standard output on a full device: a success whose result did not arrive is exit 1 with the prefix and the
// system error, whichever way the runner printed.
TEST(SwitchDispatch, AnUndeliveredResultIsAFailure) {
  struct Case {
    const char* name;
    const char* err;
  };
  // The same message arrives by two routes. The publishing runner returns the write error itself,
  // while the stdio runner succeeds and the end-of-mode flush finds the error. Neither prints it
  // twice, because a failed runner is not marked as delivered.
  const Case cases[] = {
      {"--publishes", "发布失败：无法写入标准输出：No space left on device (os error 28)\n"},
      {"--prints", "打印失败：无法写入标准输出：No space left on device (os error 28)\n"},
  };
  for (const auto& c : cases) {
    // Empties the buffer before the swap, or earlier test output would be sent to the full device.
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(saved, 0);
    ASSERT_GE(full, 0);
    ::dup2(full, STDOUT_FILENO);
    ::close(full);
    ::testing::internal::CaptureStderr();
    int code = run({c.name});
    std::string err = ::testing::internal::GetCapturedStderr();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // The failed flush leaves the error flag set on stdout, and the dispatcher checks that flag,
    // so the next mode would fail as well.
    std::clearerr(stdout);
    EXPECT_EQ(code, 1) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
  // The next mode starts with clean streams.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run({"--publishes"}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{}\n");
}

// A non-blocking pipe from the starting process: the writer waits while it is full, and every byte arrives.
TEST(SwitchDispatch, ANonBlockingPipeGetsTheWholeReport) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  std::string received;
  // Has to run alongside the writer, which otherwise would wait forever on a full pipe. The loop
  // ends when every write end is closed.
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  });
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  ::close(pipe_fds[1]);
  // 1,048,576 bytes, well above the usual Linux pipe capacity of 64 KiB, so the writer can meet a
  // full pipe and has to wait.
  const std::string text(1 << 20, 'x');
  auto written = write_cli_stdout(text);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // Joining is possible only now: restoring descriptor 1 closed the last write end, which gives
  // the reader its end of input.
  reader.join();
  ::close(pipe_fds[0]);
  EXPECT_TRUE(written) << (written ? "" : written.error());
  EXPECT_EQ(received.size(), text.size());
}

TEST(CommonOptions, Grammar) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  // The cases fix the order of checks: missing value, empty value, unknown name, then duplicate.
  // So "--weird" alone is reported as lacking a value, not as unsupported.
  const Case cases[] = {
      {{}, ""},
      {{"--data-dir", "/d", "--output", "/o"}, ""},
      {{"--data-dir", "--output"}, ""},
      {{"--output", "/a", "--output", "/a"}, "参数 --output 不能重复"},
      {{"--output"}, "参数 --output 缺少路径值"},
      {{"--data-dir", "/d", "--weird"}, "参数 --weird 缺少路径值"},
      {{"--weird", ""}, "参数 --weird 的路径不能为空"},
      {{"--weird", "x"}, "不支持的参数：--weird"},
      {{"--data-dir", ""}, "参数 --data-dir 的路径不能为空"},
  };
  for (const auto& c : cases) {
    // The parser starts at index 2, so both leading elements are needed.
    Arguments a{"dovevid", "--diagnostics"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    auto parsed = parse_cli_common_test_options(a);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  auto empty = parse_cli_common_test_options({"dovevid", "--diagnostics"});
  EXPECT_FALSE(empty->data_dir || empty->output);
  // A value is taken as it stands, even when it looks like an option.
  auto dashes = parse_cli_common_test_options({"dovevid", "--x", "--output", "--data-dir"});
  EXPECT_EQ(dashes->output->string(), "--data-dir");
}

// Overflow is tested before multiplying. At 429496729 a next digit 5 passes, since (4294967295 -
// 5) / 10 is 429496729; with 6 the limit drops to 429496728 and the value is refused.
TEST(DecimalOptions, Ranges) {
  EXPECT_EQ(*parse_decimal_u32_option("--n", "007"), 7u);
  EXPECT_EQ(*parse_decimal_u32_option("--n", "4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal_u32_option("--n", "4294967296").error(), "参数 --n 超出数值范围");
  EXPECT_EQ(*parse_decimal_u64_option("--n", "18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_decimal_u64_option("--n", "18446744073709551616").error(), "参数 --n 超出数值范围");
  EXPECT_EQ(parse_decimal_u64_option("--n", "99999999999999999999999").error(), "参数 --n 超出数值范围");
  for (const char* bad : {"+1", "-1", " 1", "", "1a", "\xD9\xA1"})
    EXPECT_EQ(parse_decimal_u32_option("--n", bad).error(), "参数 --n 必须是十进制非负整数") << bad;
}

class ReportOutput : public dovevid::testing::IsolatedTest {};

TEST_F(ReportOutput, WritesTheFileThenPrintsTheSameBytes) {
  // The keys are deliberately out of alphabetical order; the expected text shows that insertion
  // order is kept.
  Json report = Json::object();
  report["success"] = true;
  report["zeta"] = Json::array();
  report["alpha"] = 1;
  auto out = root() / "report.json";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(publish_cli_report(out, report));
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "{\n  \"success\": true,\n  \"zeta\": [],\n  \"alpha\": 1\n}\n");
  // The file lacks the final line feed, which is added only for printing.
  EXPECT_EQ(dovevid::testing::read_file(out) + "\n", printed);

  // A report that cannot be written is not printed either.
  ::testing::internal::CaptureStdout();
  // The parent directory does not exist, so the file write fails first and returns before anything
  // is printed.
  auto failed = write_cli_failure_report(root() / "missing" / "r.json", "CODE", "stage");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("CLI 输出父目录不可用：")) << failed.error();
}
