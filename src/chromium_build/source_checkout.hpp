#pragma once
// The source checkout preflight: is a folder a Chromium checkout that the pipeline may build? A plain local
// directory that is a git repository of its own, cloned from the official source host, at the expected commit,
// with no change to tracked files and the three core files tracked. Only read-only git questions run, through
// the hardened runner, and only after the repository's own configuration was found free of what the runner's
// overrides cannot neutralise.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::chromium_build {

struct ChromiumSourceCheckoutReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string policy_revision;
  bool supported = true;
  bool checkout_path_valid = false;
  bool checkout_exists = false;
  bool checkout_plain_directory = false;
  bool git_available = false;
  bool git_repository_ready = false;
  bool origin_ready = false;
  std::string expected_revision;
  std::optional<std::string> actual_revision;
  bool head_revision_ready = false;
  bool tracked_tree_clean = false;
  bool core_files_ready = false;
  bool probe_timed_out = false;
  bool ready = false;
  std::vector<std::string> blockers;
  bool private_inputs_omitted = true;
};

bool is_git_revision(std::string_view text);  // 40 of 0-9, a-f

// The two origins accepted for the configured source host.
std::vector<std::string> official_origins();

// Config keys that no command-line override can neutralise: any filter driver, include, conditional include
// or per-worktree configuration. `listing` is the output of `config --local --null --list`.
bool repository_config_is_acceptable(std::string_view listing);

Result<ChromiumSourceCheckoutReport> inspect_chromium_source_checkout(const std::string& checkout,
                                                                      const std::string& expected_revision);

Json to_json(const ChromiumSourceCheckoutReport& report);

}  // namespace dovevid::chromium_build
