/*
 * Exercises entry lookup, the path rule and the controlled run against real folders and shell
 * scripts under the fixture's root. depot builds a complete folder for the PATH tests, and
 * run_script writes a script and sends it through run_tool_in_job. The process tests pass a
 * child's id out through a file, which read_pid waits for and process_gone then follows until that
 * process has ended.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "chromium_build/test_support.hpp"
#include "chromium_build/tool_runner.hpp"

namespace dovevid::chromium_build {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::IsolatedTest;
using dovevid::testing::read_file;
using dovevid::testing::write_file;
using test::ScopedEnv;
using test::write_script;

// Gone: no such process, or a zombie (an orphan handed to us as its reaper, collected here).
bool process_gone(pid_t pid) {
  // Up to 500 rounds with 10 ms sleeps, so about 5 s before the process counts as still alive.
  // waitpid goes first because an uncollected zombie still answers kill with success.
  for (int i = 0; i < 500; ++i) {
    (void)::waitpid(pid, nullptr, WNOHANG);
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::getline(in, stat);
    // The name in parentheses may itself hold spaces or a ')', so the last ')' is the anchor. In
    // "12 (sh) Z 1" it is at index 6, and the state letter at 6 + 2 = 8.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

pid_t read_pid(const fs::path& file) {
  // An existing but empty file is not enough: the shell creates it before echo writes the number,
  // and stol throws on empty text.
  for (int i = 0; i < 500 && (!fs::exists(file) || fs::file_size(file) == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return static_cast<pid_t>(std::stol(read_file(file)));
}

class ToolRunner : public IsolatedTest {
 protected:
  fs::path depot(const std::string& name) {
    fs::path d = root() / name;
    // With gn.bat and autoninja.bat these make the folder complete; taking one away is how a test
    // makes it incomplete.
    for (std::string marker : {"gclient.bat", "fetch.bat", "python3.bat"}) write_file(d / marker, "@echo off\r\n");
    write_script(d / "gn.bat", "exit 0");
    write_script(d / "autoninja.bat", "exit 0");
    return d;
  }
  Result<ToolRunOutcome> run_script(const std::string& body, std::uint64_t timeout = 1) {
    // The same tool.sh is rewritten by each call, so runs within one test must follow one another.
    write_script(root() / "tool.sh", body);
    ToolCommand command{(root() / "tool.sh").string(), {(root() / "tool.sh").string(), "gen", "out/Dovevid"}, root()};
    return run_tool_in_job(std::move(command), timeout);
  }
};

TEST_F(ToolRunner, CommandInterpreterRule) {
  EXPECT_TRUE(obeys_command_interpreter_rule("/a b/(x86)/gn.bat"));
  EXPECT_TRUE(obeys_command_interpreter_rule(std::string(512, 'a')));
  EXPECT_FALSE(obeys_command_interpreter_rule(std::string(513, 'a')));
  EXPECT_FALSE(obeys_command_interpreter_rule(""));
  // The last three are control characters: a tab, DEL, and U+0080 in its two-byte UTF-8 form.
  for (std::string bad : {"!", "\"", "%", "&", "<", ">", "^", "|", "\t", "\x7F", "\xC2\x80"})
    EXPECT_FALSE(obeys_command_interpreter_rule("/depot" + bad + "/gn.bat")) << bad;
  auto command = check_autoninja_entry_for_cmd("/d/autoninja.bat", "/src");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->arguments, (std::vector<std::string>{"/d/autoninja.bat", "-C", "out/Dovevid", "chrome"}));
  EXPECT_EQ(check_gn_entry_for_cmd("/d%/gn.bat", "/src").error(), "Chromium GN 可执行入口不能安全传给 cmd.exe");
  // The byte FF occurs nowhere in valid UTF-8, so the encoding check answers before the character
  // rule is asked.
  EXPECT_EQ(check_gn_entry_for_cmd("/d/\xFF.bat", "/src").error(), "Chromium GN 可执行入口路径编码无效");
}

TEST_F(ToolRunner, ResolvesTheFirstCompleteDepotTools) {
  fs::path partial = root() / "partial";
  write_script(partial / "gn.bat", "exit 0");
  fs::path first = depot("first"), second = depot("second");
  {
    // The relative entry is skipped, and partial holds gn.bat but no markers, so the first match
    // is the third entry.
    ScopedEnv path("PATH", "relative:" + partial.string() + ":" + first.string() + ":" + second.string());
    EXPECT_EQ(*resolve_gn_entry(), (first / "gn.bat").string());
    EXPECT_EQ(*resolve_autoninja_entry(), (first / "autoninja.bat").string());
    // An empty gn.bat in the first complete folder fails; the later folder is not tried.
    write_file(first / "gn.bat", "");
    // The emptied gn.bat still exists as a regular file, so the folder stays complete and the size
    // check is what fails.
    EXPECT_EQ(resolve_gn_entry().error(), "Chromium GN 可执行入口大小无效");
    fs::remove(first / "autoninja.bat");
    EXPECT_EQ(resolve_autoninja_entry().error(), "Chromium autoninja 可执行入口解析失败");
  }
  {
    ScopedEnv path("PATH", partial.string());
    EXPECT_EQ(resolve_gn_entry().error(), "Chromium GN 执行找不到完整 depot_tools");
    EXPECT_EQ(resolve_autoninja_entry().error(), "Chromium autoninja 执行找不到完整 depot_tools");
  }
  for (std::string name : {"de&pot", "de%pot", "de^pot", "de!pot"}) {
    fs::path d = depot(name);
    ScopedEnv path("PATH", d.string());
    EXPECT_EQ(resolve_gn_entry().error(), "Chromium GN 可执行入口路径不适合安全的 cmd.exe 调用") << name;
    EXPECT_EQ(resolve_autoninja_entry().error(), "Chromium autoninja 可执行入口路径不适合安全的 cmd.exe 调用") << name;
  }
  fs::path spaced = depot("with space (x86)");
  // Unlike the overrides above, this one lasts to the end of the test and serves the symlink case
  // too.
  ScopedEnv path("PATH", spaced.string());
  EXPECT_EQ(*resolve_gn_entry(), (spaced / "gn.bat").string());
  // A link in place of a marker is no complete folder.
  fs::remove(spaced / "fetch.bat");
  // The link's target still exists, so the refusal comes from its being a link and not from a
  // dangling path.
  fs::create_symlink(first / "fetch.bat", spaced / "fetch.bat");
  EXPECT_EQ(resolve_gn_entry().error(), "Chromium GN 执行找不到完整 depot_tools");
}

TEST_F(ToolRunner, ExitCodesSignalsAndTheStartedProgram) {
  struct Row {
    std::string body;
    std::int32_t exit_code;
  };
  // $$ is the script's own shell, so the last row ends the tool itself by SIGTERM, giving 128 + 15
  // = 143.
  for (const Row& row : std::vector<Row>{{"exit 0", 0}, {"exit 1", 1}, {"exit 7", 7}, {"kill -TERM $$", 128 + SIGTERM}}) {
    auto outcome = run_script(row.body);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->exit_code, row.exit_code) << row.body;
    EXPECT_FALSE(outcome->timed_out);
  }
  // The entry runs itself with the arguments, in the working folder, with the null device for its streams.
  auto outcome = run_script("echo \"$0|$1|$2|$(pwd)|$(readlink /proc/self/fd/0)|$(readlink /proc/$$/fd/1)\" > " +
                            (root() / "seen").string());
  ASSERT_TRUE(outcome);
  // The script asks for fd 1 of $$ because inside a command substitution readlink's own output is
  // a pipe; its input is inherited, so /proc/self serves for fd 0.
  EXPECT_EQ(read_file(root() / "seen"),
            (root() / "tool.sh").string() + "|gen|out/Dovevid|" + root().string() + "|/dev/null|/dev/null\n");
  // A program that cannot be executed starts nothing.
  write_file(root() / "plain", "#!/bin/sh\nexit 0\n");
  ToolCommand command{(root() / "plain").string(), {(root() / "plain").string()}, root()};
  EXPECT_EQ(run_tool_in_job(std::move(command), 1).error(), "Chromium GN 受控进程启动失败");
}

TEST_F(ToolRunner, TimeOutAndLeftoversKillTheWholeTree) {
  const fs::path pid_file = root() / "child.pid";
  // Both the shell and its background child would outlast the 1 s limit, so the child's end shows
  // that the kill reached beyond the tool's own process.
  auto outcome = run_script("sleep 1000 &\necho $! > " + pid_file.string() + "\nsleep 1000");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_EQ(outcome->exit_code, 124);
  EXPECT_TRUE(process_gone(read_pid(pid_file)));

  // A tool that ends at once but leaves a child running: the child goes when the run ends.
  fs::remove(pid_file);
  // The pid file was removed first, so that read_pid cannot hand back the id of the earlier child.
  outcome = run_script("sleep 1000 &\necho $! > " + pid_file.string() + "\nexit 0");
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_TRUE(process_gone(read_pid(pid_file)));
}

}  // namespace
}  // namespace dovevid::chromium_build
