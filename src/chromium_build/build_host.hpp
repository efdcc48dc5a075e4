#pragma once
// Build-host readiness: one report telling whether this machine can build the Chromium kernel for the target
// profile. Nothing is changed; missing pieces are blocker codes, never errors, and the report names no path.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "chromium_build/target_profile.hpp"

namespace dovevid::chromium_build {

inline constexpr std::uint64_t kRequiredWorkspaceFreeBytes = 100000000000ull;

struct ChromiumBuildReadinessInput {
  std::string workspace_path;
};

struct ChromiumBuildReadinessReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string requirements_revision;
  bool supported = true;
  bool workspace_path_valid = false;
  bool workspace_exists = false;
  std::optional<std::string> workspace_file_system;
  std::optional<std::uint64_t> workspace_free_bytes;
  std::uint64_t required_free_bytes = kRequiredWorkspaceFreeBytes;
  std::optional<std::string> visual_studio_version;
  std::uint64_t required_visual_studio_major = 18;
  bool native_desktop_workload_ready = false;
  bool atlmfc_component_ready = false;
  std::optional<std::string> windows_sdk_version;
  std::string required_windows_sdk_version;
  std::optional<std::string> debugging_tools_version;
  std::string required_debugging_tools_version;
  bool depot_tools_ready = false;
  bool depot_tools_path_order_ready = false;
  bool depot_tools_win_toolchain_disabled = false;
  std::optional<std::string> git_version;
  bool git_ready = false;
  bool ready = false;
  std::vector<std::string> blockers;
  bool private_inputs_omitted = true;
};

// The workspace text rule: 1 to 512 bytes of UTF-8, no control and no white-space character anywhere, and an
// absolute local path.
bool is_acceptable_workspace_text(std::string_view text);

// The workspace blocker codes for a path that passed or failed the checks, its file system and free bytes.
std::vector<std::string> workspace_blockers(bool path_valid, const std::optional<std::string>& file_system,
                                            const std::optional<std::uint64_t>& free_bytes);

// The absolute folders of PATH in order; an empty or relative entry would mean the current folder and is never
// searched.
std::vector<std::filesystem::path> absolute_path_entries(const HostEnvironment& env);

ChromiumBuildReadinessReport inspect_build_host(const std::string& workspace_path, const HostEnvironment& env,
                                                const BuildTargetProfile& target);
// The body shared by the page command, the command-line runner and the build-input preflight: the Windows x64
// target in the process's own environment.
ChromiumBuildReadinessReport build_readiness_report(const std::string& workspace_path);

Json to_json(const ChromiumBuildReadinessReport& report);

// Key writers of the members that the readiness answer writes out of line.
void serialize_workspace_free_bytes_field(Json& object, const std::optional<std::uint64_t>& value);
void serialize_depot_tools_win_toolchain_disabled_field(Json& object, bool value);
void serialize_blockers_field(Json& object, const std::vector<std::string>& blockers);

}  // namespace dovevid::chromium_build
