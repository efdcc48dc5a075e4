/*
 * Builds git's command line and environment from fixed settings, runs it through the platform's
 * capture helper and copies the result into GitRunOutput. An empty optional means there is no
 * result at all; a run that failed, was cut short or timed out still returns one, so callers have
 * to ask succeeded().
 */
#include "chromium_build/git_runner.hpp"

#include "platform/child_process.hpp"

namespace dovevid::chromium_build {

namespace {

// The '=' must follow the name directly: "PATH" matches "PATH=/bin" and gives "/bin", but not
// "PATHEXT=x". The first match wins, and a missing variable looks the same as an empty one.
std::string variable_of(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return {};
}

}  // namespace

const std::vector<std::string>& hardened_git_overrides() {
  // "/dev/null" as the hook folder: no hook can exist below it.
  static const std::vector<std::string> overrides{
      "-c", "core.fsmonitor=false", "-c", "core.untrackedCache=false", "-c", "core.hooksPath=/dev/null",
      "-c", "credential.helper=",   "-c", "diff.ignoreSubmodules=none", "-c", "submodule.recurse=false"};
  return overrides;
}

std::vector<std::string> hardened_git_environment(const std::vector<std::string>& base) {
  std::vector<std::string> out;
  for (const auto& entry : base) {
    // GIT_DIR, GIT_WORK_TREE, GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT and the like would answer for another
    // repository or bring configuration back.
    if (entry.starts_with("GIT_") || entry.starts_with("GCM_")) continue;
    out.push_back(entry);
  }
  // Added after the filter, so a caller's GIT_PAGER=less is gone before GIT_PAGER=cat goes in and
  // no name appears twice.
  for (const char* fixed : {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_OPTIONAL_LOCKS=0",
                            "GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=Never", "GIT_PAGER=cat"})
    out.emplace_back(fixed);
  return out;
}

std::optional<GitRunOutput> run_hardened_git(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  auto base = platform::current_environment();
  auto git = platform::find_program_on_path("git", variable_of(base, "PATH"));
  if (!git) return std::nullopt;
  std::vector<std::string> argv{"git"};
  const auto& overrides = hardened_git_overrides();
  // Git reads -c and -C as global options only before the subcommand, so the caller's arguments
  // come last.
  argv.insert(argv.end(), overrides.begin(), overrides.end());
  argv.push_back("-C");
  argv.push_back(folder.native());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto run = platform::run_captured(*git, argv, hardened_git_environment(base),
                                    platform::CaptureOptions{kGitOutputLimit, std::chrono::milliseconds(5000)});
  if (!run) return std::nullopt;
  GitRunOutput out;
  out.stdout_bytes = std::move(run->stdout_bytes);
  out.exit_code = run->exit_code;
  out.stderr_empty = run->stderr_bytes == 0;
  out.output_complete = run->stdout_complete && run->stderr_complete;
  out.timed_out = run->timed_out;
  return out;
}

}  // namespace dovevid::chromium_build
