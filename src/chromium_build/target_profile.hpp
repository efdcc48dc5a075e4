#pragma once
// What the pipeline needs to know about the platform it builds for, in one small interface: the host
// probes, the depot_tools names and the check of the built artifact. Its one implementation is the Windows
// x64 target; a Linux machine without that toolchain is simply a host that is not ready.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chromium_build/file_hash.hpp"

namespace dovevid::chromium_build {

// The environment the host is inspected in ("NAME=value" entries).
class HostEnvironment {
 public:
  explicit HostEnvironment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  static HostEnvironment current();
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

class BuildTargetProfile {
 public:
  virtual ~BuildTargetProfile() = default;

  // Host probes.
  // The installation version of the latest installation (with the requirement, one that has it).
  virtual std::optional<std::string> find_visual_studio(const HostEnvironment& env,
                                                        std::optional<std::string_view> requirement) const = 0;
  virtual std::optional<std::string> windows_sdk_version(const HostEnvironment& env) const = 0;
  virtual std::optional<std::string> debugging_tools_version(const HostEnvironment& env) const = 0;
  virtual bool win_toolchain_disabled(const HostEnvironment& env) const = 0;

  // Fixed requirements.
  virtual std::string_view requirements_revision() const = 0;
  virtual std::uint64_t required_visual_studio_major() const = 0;
  virtual std::string_view native_desktop_workload() const = 0;
  virtual std::string_view atlmfc_component() const = 0;
  virtual std::string_view required_windows_sdk_version() const = 0;
  virtual std::string_view required_debugging_tools_version() const = 0;

  // depot_tools: the files that mark its folder, the Python entries that must not come before it, and the
  // entry scripts of the build tools.
  virtual std::span<const std::string_view> depot_tools_markers() const = 0;
  virtual std::span<const std::string_view> python_names() const = 0;
  virtual std::string_view gn_entry() const = 0;
  virtual std::string_view autoninja_entry() const = 0;

  // The built artifact.
  virtual std::string_view artifact_name() const = 0;
  virtual PeFileCheck check_artifact(const std::filesystem::path& path, bool no_reparse_point_precondition,
                                     const std::string& expected_sha256) const = 0;
};

const BuildTargetProfile& windows_x64_target();

// Four unsigned decimal parts joined by dots.
std::optional<std::array<std::uint64_t, 4>> parse_four_part_version(std::string_view text);
bool version_at_least(const std::optional<std::string>& version, std::string_view required);

// Runs a helper program (absolute path) with the given environment: its single line of output, trimmed, or
// none (not started, non-zero exit, anything on standard error, 0 or more than 256 bytes, invalid UTF-8, two
// lines, or still running after five seconds).
std::optional<std::string> run_probe_command(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                             const HostEnvironment& env);

}  // namespace dovevid::chromium_build
