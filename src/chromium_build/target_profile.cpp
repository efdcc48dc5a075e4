/*
 * Answers questions about a Windows x64 build host from a given environment and holds the fixed
 * versions and names the build requires. The probes start from the folder in ProgramFiles(x86) and
 * look for tools beneath it, either by reading the disk or by running a helper through
 * run_probe_command. Anything missing, malformed or failing becomes an empty optional, so a host
 * without the tools is an ordinary answer and not an error. Versions are parsed into four numbers,
 * which is also how they are compared.
 */
#include "chromium_build/target_profile.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/pe_image.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

HostEnvironment HostEnvironment::current() { return HostEnvironment(platform::current_environment()); }

// The first matching entry wins and case matters. The size test keeps the index of the equals sign
// in range, and requiring that sign stops PATH from matching PATHEXT. An entry with nothing after
// the sign gives an empty string, not none.
std::optional<std::string> HostEnvironment::get(std::string_view name) const {
  for (const auto& entry : entries_)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

std::optional<std::array<std::uint64_t, 4>> parse_four_part_version(std::string_view text) {
  std::array<std::uint64_t, 4> parts{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // The last part takes all the remaining text, so in "1.2.3.4.5" it is "4.5" and the digit test
    // refuses it. "10.0.28000.2270" gives 10, 0, 28000 and 2270.
    std::size_t end = i < 3 ? text.find('.', at) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(at, end - at);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    // With only digits left, what can still fail here is a number too large for 64 bits.
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    at = end + 1;
  }
  return parts;
}

bool version_at_least(const std::optional<std::string>& version, std::string_view required) {
  if (!version) return false;
  auto have = parse_four_part_version(*version);
  auto need = parse_four_part_version(required);
  if (!have || !need) return false;
  return *have >= *need;
}

std::optional<std::string> run_probe_command(const fs::path& program, const std::vector<std::string>& arguments,
                                             const HostEnvironment& env) {
  auto run = platform::run_captured(program, arguments, env.entries(),
                                    platform::CaptureOptions{4096, std::chrono::milliseconds(5000)});
  // Output counts only from a run that finished cleanly and was captured whole, because a cut-off
  // version could still look valid.
  if (!run || run->timed_out || run->exit_code != 0 || run->stderr_bytes != 0 || !run->stdout_complete) return std::nullopt;
  const std::string& out = run->stdout_bytes;
  if (out.empty() || out.size() > 256 || !is_valid_utf8(out)) return std::nullopt;
  // Trimming comes first so that the usual line ending after the output is accepted; a line feed
  // still present then means a second line.
  std::string line = trim_unicode_whitespace(out);
  if (line.empty() || line.find('\n') != std::string::npos) return std::nullopt;
  return line;
}

namespace {

// Holds no data of its own, so one constant object can serve all callers.
class WindowsX64Target final : public BuildTargetProfile {
 public:
  std::optional<std::string> find_visual_studio(const HostEnvironment& env,
                                                std::optional<std::string_view> requirement) const override {
    auto root = program_files(env);
    if (!root) return std::nullopt;
    fs::path vswhere = *root / "Microsoft Visual Studio" / "Installer" / "vswhere.exe";
    auto info = platform::stat_follow(vswhere);
    if (!info || info->kind != platform::FileKind::Regular) return std::nullopt;
    // With -products * vswhere also finds Build Tools installations, which it leaves out by
    // default. -latest limits the answer to one installation, as the single-line rule of
    // run_probe_command needs.
    std::vector<std::string> args{"vswhere.exe", "-latest", "-products", "*"};
    if (requirement) {
      args.emplace_back("-requires");
      args.emplace_back(*requirement);
    }
    args.emplace_back("-property");
    args.emplace_back("installationVersion");
    auto out = run_probe_command(vswhere, args, env);
    // Even a successful run is not believed until its text parses as a four-part version.
    if (!out || !parse_four_part_version(*out)) return std::nullopt;
    return out;
  }

  std::optional<std::string> windows_sdk_version(const HostEnvironment& env) const override {
    auto root = program_files(env);
    if (!root) return std::nullopt;
    fs::path include = *root / "Windows Kits" / "10" / "Include";
    auto names = platform::list_directory_names(include, 128);
    if (!names) return std::nullopt;
    if (names->size() > 128) names->resize(128);
    std::vector<std::pair<std::array<std::uint64_t, 4>, std::string>> candidates;
    for (const auto& name : *names) {
      auto version = parse_four_part_version(name);
      if (!version) continue;
      fs::path folder = include / name;
      if (!is_plain_directory(folder)) continue;
      // A version folder counts only with all three header folders, so a partly installed SDK
      // cannot hide a complete older one.
      if (!is_plain_directory(folder / "shared") || !is_plain_directory(folder / "ucrt") || !is_plain_directory(folder / "um"))
        continue;
      candidates.emplace_back(*version, name);
    }
    if (candidates.empty()) return std::nullopt;
    // Sorting uses the parsed numbers, highest first, while the result is the folder name exactly
    // as found.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return candidates.front().second;
  }

  std::optional<std::string> debugging_tools_version(const HostEnvironment& env) const override {
    auto root = program_files(env);
    if (!root) return std::nullopt;
    // The file version of this one library stands for the version of the whole set of debugging
    // tools.
    return read_file_version(*root / "Windows Kits" / "10" / "Debuggers" / "x64" / "dbgeng.dll");
  }

  bool win_toolchain_disabled(const HostEnvironment& env) const override {
    // Only the exact text 0 counts. An unset variable gives false, which matches depot_tools,
    // where the downloaded toolchain is on by default.
    return env.get("DEPOT_TOOLS_WIN_TOOLCHAIN") == std::optional<std::string>("0");
  }

  std::string_view requirements_revision() const override { return "chromium-windows-build-224fe5df98bc-2026-08-28"; }
  std::uint64_t required_visual_studio_major() const override { return 18; }
  std::string_view native_desktop_workload() const override { return "Microsoft.VisualStudio.Workload.NativeDesktop"; }
  std::string_view atlmfc_component() const override { return "Microsoft.VisualStudio.Component.VC.ATLMFC"; }
  // Keep four parts here and in the next version: version_at_least returns false for every host
  // when the required text does not parse.
  std::string_view required_windows_sdk_version() const override { return "10.0.28000.2270"; }
  std::string_view required_debugging_tools_version() const override { return "10.0.26100.3323"; }

  // The spans point into static arrays, so callers may keep them for the life of the program.
  std::span<const std::string_view> depot_tools_markers() const override { return kMarkers; }
  std::span<const std::string_view> python_names() const override { return kPythons; }
  std::string_view gn_entry() const override { return "gn.bat"; }
  std::string_view autoninja_entry() const override { return "autoninja.bat"; }

  std::string_view artifact_name() const override { return "chrome.exe"; }
  PeFileCheck check_artifact(const fs::path& path, bool precondition, const std::string& expected) const override {
    return verify_x64_pe_file(path, precondition, expected);
  }

 private:
  static constexpr std::string_view kMarkers[] = {"gclient.bat", "fetch.bat", "gn.bat", "python3.bat"};
  static constexpr std::string_view kPythons[] = {"python.exe", "python3.exe", "python.bat", "python3.bat"};

  static std::optional<fs::path> program_files(const HostEnvironment& env) {
    auto value = env.get("ProgramFiles(x86)");
    // An empty value is treated like an unset one; otherwise the tool paths would become relative
    // and be searched for under the current directory.
    if (!value || value->empty()) return std::nullopt;
    return fs::path(*value);
  }
};

}  // namespace

// The object is built once, on the first call, and lasts until the program ends, so the reference
// may be kept.
const BuildTargetProfile& windows_x64_target() {
  static const WindowsX64Target target;
  return target;
}

}  // namespace dovevid::chromium_build
