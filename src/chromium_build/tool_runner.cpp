/*
 * Turns a depot_tools entry on PATH into a finished run of that tool. resolve_gn_entry and
 * resolve_autoninja_entry return the entry's real path, check_gn_entry_for_cmd and
 * check_autoninja_entry_for_cmd turn such a path into a ToolCommand, and run_tool_in_job consumes
 * the command. Both tools share resolve_entry and build_command, and differ in the ToolTexts table
 * and the arguments passed in. The run keeps the child held until its place in the job is
 * confirmed, then polls it to its end or the time limit.
 */
#include "chromium_build/tool_runner.hpp"

#include <signal.h>

#include <chrono>

#include "base/text.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/target_profile.hpp"
#include "chromium_build/build_host.hpp"
#include "platform/job.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

using platform::FileKind;

constexpr std::uint64_t kEntryMaximumBytes = 4194304;

// One table per tool, so that a shared check can fail in the words of the tool it was made for.
struct ToolTexts {
  std::string_view entry;
  std::string_view no_depot_tools, unresolved, not_unicode, unsafe_path, metadata, size, encoding, not_cmd_safe;
};

constexpr ToolTexts kGn{"gn.bat",
                        "Chromium GN 执行找不到完整 depot_tools",
                        "Chromium GN 可执行入口解析失败",
                        "Chromium GN 可执行入口必须是有效 Unicode 路径",
                        "Chromium GN 可执行入口路径不适合安全的 cmd.exe 调用",
                        "Chromium GN 可执行入口元数据读取失败",
                        "Chromium GN 可执行入口大小无效",
                        "Chromium GN 可执行入口路径编码无效",
                        "Chromium GN 可执行入口不能安全传给 cmd.exe"};
constexpr ToolTexts kAutoninja{"autoninja.bat",
                               "Chromium autoninja 执行找不到完整 depot_tools",
                               "Chromium autoninja 可执行入口解析失败",
                               "Chromium autoninja 可执行入口必须是有效 Unicode 路径",
                               "Chromium autoninja 可执行入口路径不适合安全的 cmd.exe 调用",
                               "Chromium autoninja 可执行入口元数据读取失败",
                               "Chromium autoninja 可执行入口大小无效",
                               "Chromium autoninja 可执行入口路径编码无效",
                               "Chromium autoninja 可执行入口不能安全传给 cmd.exe"};

// The link itself is judged, not its target: a symlink to a regular marker file does not count.
bool own_entry_is_plain_file(const fs::path& path) {
  auto info = platform::stat_no_follow(path);
  return info && info->kind == FileKind::Regular;
}

Result<std::string> resolve_entry(const ToolTexts& texts, std::string_view entry_name) {
  const BuildTargetProfile& target = windows_x64_target();
  std::optional<fs::path> depot;
  for (const fs::path& folder : absolute_path_entries(HostEnvironment::current())) {
    bool complete = true;
    for (auto marker : target.depot_tools_markers())
      if (!own_entry_is_plain_file(folder / std::string(marker))) {
        complete = false;
        break;
      }
    if (complete) {
      depot = folder;
      break;
    }
  }
  // The first complete folder is the one; a later folder is never tried, also when this one's entry fails.
  if (!depot) return fail(std::string(texts.no_depot_tools));
  // Links are resolved before the path is judged, so the rules below apply to the file that will
  // really be started, and that resolved path is what the caller gets.
  auto real = platform::real_path(*depot / std::string(entry_name));
  if (!real) return fail(std::string(texts.unresolved));
  const std::string text = real->string();
  if (!is_valid_utf8(text)) return fail(std::string(texts.not_unicode));
  if (!obeys_command_interpreter_rule(text) || !is_plain_file(*real) || !ancestors_free_of_reparse_points(*real))
    return fail(std::string(texts.unsafe_path));
  auto info = platform::stat_no_follow(*real);
  if (!info) return fail(std::string(texts.metadata));
  // Both bounds are inclusive: 1 and 4194304 bytes pass, 0 and 4194305 do not.
  if (info->size < 1 || info->size > kEntryMaximumBytes) return fail(std::string(texts.size));
  return text;
}

Result<ToolCommand> build_command(const ToolTexts& texts, const std::string& entry, const fs::path& checkout,
                                  std::vector<std::string> arguments) {
  // Checked again here because the entry arrives as a plain string and need not come from
  // resolve_entry. Encoding goes first, so a malformed path gets its own message.
  if (!is_valid_utf8(entry)) return fail(std::string(texts.encoding));
  if (!obeys_command_interpreter_rule(entry)) return fail(std::string(texts.not_cmd_safe));
  ToolCommand command;
  command.program = entry;
  // The entry is argv[0] as well as the program; for GN the vector becomes entry, "gen",
  // "out/Dovevid".
  command.arguments.push_back(entry);
  for (auto& a : arguments) command.arguments.push_back(std::move(a));
  command.working_directory = checkout;
  return command;
}

}  // namespace

bool obeys_command_interpreter_rule(std::string_view path) {
  // The limit counts bytes, not characters: 200 characters of three UTF-8 bytes each make 600 and
  // are refused.
  if (path.empty() || path.size() > 512 || has_control_characters(path)) return false;
  return path.find_first_of("!\"%&<>^|") == std::string_view::npos;
}

Result<std::string> resolve_gn_entry() { return resolve_entry(kGn, windows_x64_target().gn_entry()); }
Result<std::string> resolve_autoninja_entry() {
  return resolve_entry(kAutoninja, windows_x64_target().autoninja_entry());
}

Result<ToolCommand> check_gn_entry_for_cmd(const std::string& entry, const fs::path& checkout) {
  return build_command(kGn, entry, checkout, {"gen", "out/Dovevid"});
}
Result<ToolCommand> check_autoninja_entry_for_cmd(const std::string& entry, const fs::path& checkout) {
  return build_command(kAutoninja, entry, checkout, {"-C", "out/Dovevid", "chrome"});
}

// A tool that exits with a non-zero code, or that times out, still yields an outcome; an error
// means that the run could not be set up, watched or collected.
Result<ToolRunOutcome> run_tool_in_job(ToolCommand command, std::uint64_t timeout_seconds) {
  if (!platform::ensure_job_support()) return fail("Chromium GN 进程收敛作业创建失败");
  // Orphans of the tool come to us rather than to init, so none is lost from sight while the run lasts.
  if (!platform::become_child_subreaper()) return fail("Chromium GN 进程收敛策略设置失败");
  // Jobs of an earlier Dovevid that was killed die before this run starts; a live one's are never touched.
  platform::remove_abandoned_job_cgroups();

  platform::SpawnRequest request;
  request.program = command.program;
  request.arguments = std::move(command.arguments);
  request.working_directory = command.working_directory.string();
  // The child comes back bound to the job but not yet running, so it cannot fork a descendant
  // before the binding is checked.
  auto spawned = platform::spawn_held(request, platform::SpawnKind::JobBound);
  if (!spawned) {
    if (spawned.error().stage == platform::SpawnFailure::Job) return fail("Chromium GN 进程收敛作业创建失败");
    return fail("Chromium GN 受控进程启动失败");
  }
  platform::SpawnedChild& child = spawned->child;
  platform::KillOnCloseJob& job = *spawned->job;

  // Ends a run that cannot go on: the job and the process are killed and the process collected.
  auto abandon = [&](std::string message) -> Result<ToolRunOutcome> {
    (void)job.close();
    (void)platform::signal_process(child.process, SIGKILL);
    (void)platform::wait_process_end(child.process, 5000);
    (void)platform::try_reap_child(child);
    return fail(std::move(message));
  };
  // A failed query and a plain "no" both end the run: a process outside the job would escape the
  // kill that closing the job brings.
  auto bound = job.contains(child.process.pid());
  if (!bound) return abandon("Chromium GN 进程收敛作业绑定复核失败");
  if (!*bound) return abandon("Chromium GN 进程收敛作业绑定复核失败");
  if (!platform::resume_child(child)) return abandon("Chromium GN 受控进程启动失败");

  const auto start = std::chrono::steady_clock::now();
  ToolRunOutcome outcome;
  for (;;) {
    // Waits up to 50 ms for the end, which also paces the loop. The end is tested before the
    // clock, so a tool seen to have ended is not reported as timed out.
    auto ended = platform::wait_process_end(child.process, 50);
    if (!ended) return abandon("Chromium GN 进程状态读取失败");
    if (*ended) break;
    const auto elapsed =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    // Elapsed time is cut to whole seconds: with a limit of 2, a reading of 1.95 s counts as 1 and
    // the loop goes on. A limit of 0 expires at the first poll that finds the tool still running.
    if (elapsed < timeout_seconds) continue;
    outcome.timed_out = true;
    if (!job.close()) return abandon("Chromium GN 超时进程树终止失败");
    (void)platform::signal_process(child.process, SIGKILL);
    // Waits as long as it takes: SIGKILL cannot be ignored.
    for (;;) {
      auto gone = platform::wait_process_end(child.process, 1000);
      if (!gone) return abandon("Chromium GN 超时进程回收失败");
      if (*gone) break;
    }
    break;
  }
  // Whatever the tool left behind goes with the job, before the tool itself is collected (its id keeps the
  // group's taken until then).
  (void)job.close();
  // Two layers are tested below: the call itself may fail, or it may succeed without an exit code
  // to give.
  auto code = platform::try_reap_child(child);
  if (!code || !*code) return fail(outcome.timed_out ? "Chromium GN 超时进程回收失败" : "Chromium GN 进程状态读取失败");
  // After a time-out the code of the killed process is dropped for 124, so callers need not tell
  // our SIGKILL from the tool's own end.
  outcome.exit_code = outcome.timed_out ? 124 : static_cast<std::int32_t>(**code);
  return outcome;
}

}  // namespace dovevid::chromium_build
