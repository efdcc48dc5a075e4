#pragma once
// Disposable browser starts outside any profile: the headless smoke run that proves a supervised browser can
// run here at all, the automation smoke browser with a loopback debugging port, and the fault fixtures that
// break a job-bound start at one moment and prove nothing outlives the break.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "browser/browser_stop.hpp"
#include "browser/managed_browser.hpp"

namespace dovevid::browser {

struct BrowserSmokeReport {
  std::optional<std::string> browserVersion;
  bool processIdentityVerified = true;
  bool stopped = true;
  bool dataDirectoryCleaned = false;
  std::uint64_t durationMs = 0;
};
Json to_json(const BrowserSmokeReport& report);
Result<std::string> serialize_browser_smoke_report(const BrowserSmokeReport& report);

Result<BrowserSmokeReport> run_edge_headless_smoke(const std::filesystem::path& root, const StopLimits& limits = {});
Result<ProcessIdentity> wait_for_smoke_identity(ManagedBrowser& browser, std::uint32_t pid);

struct SmokeCommand {
  platform::SpawnRequest request;
  platform::UniqueFd stderr_file;  // edge-stderr.txt, kept open until the start
};
Result<SmokeCommand> build_cdp_smoke_edge_command(const std::filesystem::path& folder, std::uint16_t port,
                                                  bool headless);
Result<ManagedBrowser> launch_cdp_smoke_edge(const std::filesystem::path& folder, std::uint16_t port, bool headless);
Result<ManagedBrowser> launch_lease_fixture_edge(const std::filesystem::path& folder, std::uint16_t port);

Status inject_job_close_fault(const std::filesystem::path& folder, std::uint16_t port);
Result<std::uint64_t> inject_post_recovery_pre_cdp_fault(const std::filesystem::path& folder, std::uint16_t port);
Status inject_suspended_launcher_fault(const std::filesystem::path& folder, std::uint16_t port);

// The command-line run: the smoke in `data_dir` (made for the run and removed again when it did not exist),
// or in the account workspace.
Result<BrowserSmokeReport> run_browser_smoke_in_directory(const std::filesystem::path& data_dir);
Result<BrowserSmokeReport> run_browser_smoke_test_for_cli();

}  // namespace dovevid::browser
