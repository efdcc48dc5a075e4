/*
 * Probes this machine for what the Chromium build needs and collects the results in one report.
 * The inspection goes through the workspace, Visual Studio, the SDK and debugging tools,
 * depot_tools, the toolchain switch and git, and only then derives the blocker codes from the
 * stored results. A failed probe leaves its field empty or false and the inspection goes on, so
 * one run names the missing pieces together. The environment and the target profile are passed in,
 * which lets the same inspection run against other values than the real ones.
 */
#include "chromium_build/build_host.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "chromium_build/paths.hpp"
#include "config/app_config.hpp"
#include "platform/child_process.hpp"
#include "platform/stage_files.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::chromium_build {

namespace {

// Symbolic links are followed on purpose: a tool reached through a link still counts, while a
// folder or a dangling link does not.
bool is_file_following_links(const fs::path& path) {
  auto info = platform::stat_follow(path);
  return info && info->kind == platform::FileKind::Regular;
}

// Accepts 1 to 64 ASCII letters, digits, dots, dashes and parentheses. This bounds what a
// program's output can put into the report.
bool is_git_version_rest(std::string_view rest) {
  if (rest.empty() || rest.size() > 64) return false;
  for (char c : rest) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '(' || c == ')';
    if (!ok) return false;
  }
  return true;
}

// Text that does not decode counts as having white space, so the caller refuses it. The decoder
// moves the position forward, which is what ends the loop.
bool has_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto c = decode_utf8(text, at);
    if (!c) return true;
    if (is_unicode_whitespace(*c)) return true;
  }
  return false;
}

}  // namespace

// With PATH set to "/a::b:/c" the pieces are "/a", "", "b" and "/c", and the result is "/a" and
// "/c". Order and duplicates are kept, because the depot_tools check compares positions in this
// list.
std::vector<fs::path> absolute_path_entries(const HostEnvironment& env) {
  std::vector<fs::path> out;
  std::string value = env.get("PATH").value_or("");
  std::size_t start = 0;
  // The comparison includes the end of the text, so the piece after a last colon is visited too.
  // The start then moves one past the end and the loop stops, also for an empty PATH.
  while (start <= value.size()) {
    std::size_t end = value.find(':', start);
    if (end == std::string::npos) end = value.size();
    std::string entry = value.substr(start, end - start);
    // An empty or relative entry would mean the current folder: never searched.
    if (!entry.empty() && entry.front() == '/') out.emplace_back(entry);
    start = end + 1;
  }
  return out;
}

bool is_acceptable_workspace_text(std::string_view text) {
  if (text.empty() || text.size() > 512) return false;
  // UTF-8 validity is checked before the checks that read the text as characters.
  if (!is_valid_utf8(text)) return false;
  if (trim_unicode_whitespace(text) != text) return false;
  if (has_control_characters(text)) return false;
  if (has_white_space(text)) return false;
  return is_local_disk_path(fs::path(std::string(text)));
}

std::vector<std::string> workspace_blockers(bool path_valid, const std::optional<std::string>& file_system,
                                            const std::optional<std::uint64_t>& free_bytes) {
  // An invalid path gives this code alone: its file system and free space were never measured, so
  // codes for them would only mislead.
  if (!path_valid) return {"workspace_path_invalid"};
  std::vector<std::string> b;
  // The code keeps its name; what counts as the required file system is a setting here.
  if (!file_system || !is_accepted_build_file_system(*file_system)) b.emplace_back("workspace_not_ntfs");
  // An unknown amount counts as too little. Exactly the required number of bytes is enough.
  if (!free_bytes || *free_bytes < kRequiredWorkspaceFreeBytes) b.emplace_back("workspace_space_insufficient");
  return b;
}

ChromiumBuildReadinessReport inspect_build_host(const std::string& workspace_path, const HostEnvironment& env,
                                                const BuildTargetProfile& target) {
  ChromiumBuildReadinessReport r;
  r.app_version = std::string(config::kAppVersion);
  r.requirements_revision = std::string(target.requirements_revision());
  r.required_visual_studio_major = target.required_visual_studio_major();
  r.required_windows_sdk_version = std::string(target.required_windows_sdk_version());
  r.required_debugging_tools_version = std::string(target.required_debugging_tools_version());

  // 1-2. The workspace.
  if (is_acceptable_workspace_text(workspace_path)) {
    fs::path workspace(workspace_path);
    // Existence is recorded before the path is judged, so a regular file at this path is reported
    // as existing and yet not valid.
    r.workspace_exists = path_exists(workspace);
    // A workspace that does not exist yet is allowed. The nearest existing path then stands in for
    // it: for /data/new/ws with only /data present, the file system and free space are those of
    // /data.
    bool valid = !r.workspace_exists || is_plain_directory(workspace);
    std::optional<fs::path> nearest;
    if (valid) {
      nearest = nearest_existing_path(workspace);
      valid = nearest && is_plain_directory(*nearest);
    }
    if (valid) {
      r.workspace_path_valid = true;
      r.workspace_file_system = volume_file_system_name(*nearest);
      auto free_bytes = storage::query_free_disk_space(*nearest);
      // A failed query leaves the field empty, which the blocker step treats as insufficient
      // space.
      if (free_bytes) r.workspace_free_bytes = *free_bytes;
    }
  }

  // 3. Visual Studio.
  auto major_ready = [&](const std::optional<std::string>& version) {
    auto parts = version ? parse_four_part_version(*version) : std::nullopt;
    return parts && (*parts)[0] >= target.required_visual_studio_major();
  };
  r.visual_studio_version = target.find_visual_studio(env, std::nullopt);
  const bool visual_studio_ready = major_ready(r.visual_studio_version);
  // The workload and the component are looked up separately under the same major rule, so having
  // one of them only in an older major does not count. Their versions are not kept in the report,
  // just the outcome.
  r.native_desktop_workload_ready = major_ready(target.find_visual_studio(env, target.native_desktop_workload()));
  r.atlmfc_component_ready = major_ready(target.find_visual_studio(env, target.atlmfc_component()));

  // 4-5. SDK and debugging tools.
  r.windows_sdk_version = target.windows_sdk_version(env);
  const bool sdk_ready = version_at_least(r.windows_sdk_version, target.required_windows_sdk_version());
  r.debugging_tools_version = target.debugging_tools_version(env);
  const bool debugger_ready = version_at_least(r.debugging_tools_version, target.required_debugging_tools_version());

  // 6. depot_tools on PATH.
  auto entries = absolute_path_entries(env);
  // The first PATH folder that holds all the markers wins. Markers spread over two folders do not
  // make a depot_tools.
  std::optional<std::size_t> depot;
  for (std::size_t i = 0; i < entries.size() && !depot; ++i) {
    bool all = true;
    for (auto marker : target.depot_tools_markers()) all = all && is_file_following_links(entries[i] / std::string(marker));
    if (all) depot = i;
  }
  r.depot_tools_ready = depot.has_value();
  if (depot) {
    // Finds the first folder with any of the Python names. The break leaves just the inner loop;
    // the outer one stops because the index is now set.
    std::optional<std::size_t> first_python;
    for (std::size_t i = 0; i < entries.size() && !first_python; ++i)
      for (auto python : target.python_names())
        if (is_file_following_links(entries[i] / std::string(python))) {
          first_python = i;
          break;
        }
    // The same folder may hold both, hence the inclusive comparison. With depot_tools at position
    // 1, a Python at 0 would be found first and fails the check, while one at 1 or later passes,
    // as does having none.
    r.depot_tools_path_order_ready = !first_python || *first_python >= *depot;
  }

  // 7. The toolchain switch.
  r.depot_tools_win_toolchain_disabled = target.win_toolchain_disabled(env);

  // 8. git, as a plain program.
  std::string path_value = env.get("PATH").value_or("");
  if (auto git = platform::find_program_on_path("git", path_value)) {
    if (auto line = run_probe_command(*git, {"git", "--version"}, env)) {
      static constexpr std::string_view kPrefix = "git version ";
      // Both the fixed prefix and the rest must fit. Any other output leaves git marked as
      // missing, even though a program of that name was found.
      if (line->starts_with(kPrefix) && is_git_version_rest(std::string_view(*line).substr(kPrefix.size()))) {
        r.git_ready = true;
        r.git_version = line->substr(kPrefix.size());
      }
    }
  }

  // 9. Blockers.
  auto& b = r.blockers;
  // The workspace codes come first and replace the list; the later checks append. The order of the
  // codes therefore follows the order of the inspection.
  b = workspace_blockers(r.workspace_path_valid, r.workspace_file_system, r.workspace_free_bytes);
  if (!visual_studio_ready) b.emplace_back("visual_studio_2026_missing");
  if (!r.native_desktop_workload_ready) b.emplace_back("native_desktop_workload_missing");
  if (!r.atlmfc_component_ready) b.emplace_back("atlmfc_component_missing");
  if (!sdk_ready) b.emplace_back("windows_sdk_missing_or_old");
  if (!debugger_ready) b.emplace_back("debugging_tools_missing_or_old");
  // The order flag also stays false when depot_tools is absent, so the else keeps the order code
  // from being reported on top of the missing one.
  if (!r.depot_tools_ready)
    b.emplace_back("depot_tools_missing");
  else if (!r.depot_tools_path_order_ready)
    b.emplace_back("depot_tools_path_order_invalid");
  if (!r.depot_tools_win_toolchain_disabled) b.emplace_back("depot_tools_win_toolchain_not_disabled");
  if (!r.git_ready) b.emplace_back("git_missing");

  // Readiness is taken from the finished list, so a new check has to add its code above this line
  // to have an effect.
  r.ready = b.empty();
  r.generated_at = format_rfc3339(now_utc());
  return r;
}

ChromiumBuildReadinessReport build_readiness_report(const std::string& workspace_path) {
  std::string copy = workspace_path;
  return inspect_build_host(copy, HostEnvironment::current(), windows_x64_target());
}

namespace {
// Writes an empty value as null instead of leaving the key out.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

// Null means the space was not measured, which a reader can tell apart from a measured 0.
void serialize_workspace_free_bytes_field(Json& object, const std::optional<std::uint64_t>& value) {
  object["workspaceFreeBytes"] = value ? Json(*value) : Json(nullptr);
}
void serialize_depot_tools_win_toolchain_disabled_field(Json& object, bool value) {
  object["depotToolsWinToolchainDisabled"] = value;
}
void serialize_blockers_field(Json& object, const std::vector<std::string>& blockers) {
  Json list = Json::array();
  for (const auto& code : blockers) list.push_back(code);
  object["blockers"] = std::move(list);
}

// The nested readiness object of the build-input report is written by this function as well, so a
// changed key shows up in both places.
Json to_json(const ChromiumBuildReadinessReport& r) {
  Json o = Json::object();
  o["formatVersion"] = r.format_version;
  o["appVersion"] = r.app_version;
  o["generatedAt"] = r.generated_at;
  o["requirementsRevision"] = r.requirements_revision;
  o["supported"] = r.supported;
  o["workspacePathValid"] = r.workspace_path_valid;
  o["workspaceExists"] = r.workspace_exists;
  o["workspaceFileSystem"] = optional_text(r.workspace_file_system);
  serialize_workspace_free_bytes_field(o, r.workspace_free_bytes);
  o["requiredFreeBytes"] = r.required_free_bytes;
  o["visualStudioVersion"] = optional_text(r.visual_studio_version);
  o["requiredVisualStudioMajor"] = r.required_visual_studio_major;
  o["nativeDesktopWorkloadReady"] = r.native_desktop_workload_ready;
  o["atlmfcComponentReady"] = r.atlmfc_component_ready;
  o["windowsSdkVersion"] = optional_text(r.windows_sdk_version);
  o["requiredWindowsSdkVersion"] = r.required_windows_sdk_version;
  o["debuggingToolsVersion"] = optional_text(r.debugging_tools_version);
  o["requiredDebuggingToolsVersion"] = r.required_debugging_tools_version;
  o["depotToolsReady"] = r.depot_tools_ready;
  o["depotToolsPathOrderReady"] = r.depot_tools_path_order_ready;
  serialize_depot_tools_win_toolchain_disabled_field(o, r.depot_tools_win_toolchain_disabled);
  o["gitVersion"] = optional_text(r.git_version);
  o["gitReady"] = r.git_ready;
  o["ready"] = r.ready;
  serialize_blockers_field(o, r.blockers);
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

}  // namespace dovevid::chromium_build
