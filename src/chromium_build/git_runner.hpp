#pragma once
// The hardened git runner: one read-only question to git about a checkout that is not trusted. Every
// repository- or user-controlled extension is switched off, the caller's git variables are dropped, the output
// is bounded and git (with its whole process group) is killed after five seconds.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dovevid::chromium_build {

struct GitRunOutput {
  std::string stdout_bytes;  // at most 4096 bytes
  std::optional<int> exit_code;
  bool stderr_empty = false;
  bool output_complete = false;
  bool timed_out = false;
  // Exit code 0 before the deadline, nothing on standard error, both streams within their bound.
  bool succeeded() const { return exit_code == 0 && stderr_empty && output_complete && !timed_out; }
};

inline constexpr std::size_t kGitOutputLimit = 4096;

// The overrides put before "-C" and the folder, in this order.
const std::vector<std::string>& hardened_git_overrides();
// `base` without any GIT_* or GCM_* variable, then the six fixed settings.
std::vector<std::string> hardened_git_environment(const std::vector<std::string>& base);

// git is taken from the absolute entries of PATH. None when it is not found or cannot be started.
std::optional<GitRunOutput> run_hardened_git(const std::filesystem::path& folder, const std::vector<std::string>& arguments);

}  // namespace dovevid::chromium_build
