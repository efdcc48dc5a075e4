#pragma once
// The autoninja build of chrome into out/Dovevid as a crash-safe, resumable stage: under the output root's
// lock an intent is written, the untouched GN output is kept aside as the recovery baseline while the build
// writes into an exact copy of it, and a receipt is committed only once chrome.exe and the whole output tree
// are measured. Every run first settles what an earlier one left: a receipt is proved and reused, an intent of
// a run that never built is dropped, an interrupted run's partial tree is isolated and the baseline put back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/autoninja_input.hpp"
#include "chromium_build/autoninja_records.hpp"
#include "chromium_build/build_plan.hpp"
#include "chromium_build/tree_identity.hpp"

namespace dovevid::chromium_build {

// What the input-tree identity check gave for the work tree right before the intent was written.
struct AutoninjaExpectedIdentity {
  std::string generation_receipt_sha256;
  std::string input_tree_receipt_sha256;
  TreeSummary input_tree;
};

struct AutoninjaBaselineInputs {
  std::filesystem::path baseline;
  std::filesystem::path work_tree;
  std::string expected_revision;
  ChromiumBuildPlan plan;
  std::string expected_input_tree_sha256;
  AutoninjaExpectedIdentity identity;
};

// Renames the work tree to the baseline and rebuilds the work tree as a verified exact copy of it.
Status build_autoninja_baseline(const AutoninjaBaselineInputs& inputs);

struct AutoninjaRunInputs {
  std::string workspace;
  std::string checkout;
  AutoninjaBaselineInputs tree;
  std::string entry;
  std::string autoninja_executable_sha256;
  std::uint64_t timeout_seconds = 0;
  std::string build_ninja_sha256;
  std::string toolchain_ninja_sha256;
};

struct AutoninjaRunOutcome {
  std::string chrome_executable_sha256;
  std::uint64_t chrome_executable_bytes = 0;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  TreeSummary output_tree;
};

Result<AutoninjaRunOutcome> run_autoninja_process(const AutoninjaRunInputs& inputs);

ChromiumAutoninjaBuildIntent build_autoninja_intent(const std::string& expected_revision, const std::string& args_sha256,
                                                    const std::string& generation_receipt_sha256,
                                                    const std::string& input_tree_receipt_sha256,
                                                    const std::string& input_tree_sha256,
                                                    const std::string& autoninja_executable_sha256,
                                                    std::uint64_t timeout_seconds);

struct ChromiumAutoninjaBuildReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string policy_revision;
  bool supported = true;
  std::string expected_revision;
  std::string input_tree_sha256;
  std::string input_tree_receipt_sha256;
  std::string autoninja_executable_sha256;
  std::uint64_t timeout_seconds = 0;
  bool confirmation_valid = true;
  bool gn_tree_ready = true;
  bool exact_executable_ready = true;
  bool writer_lock_acquired = true;
  bool existing_intent_recovered = false;
  bool existing_receipt_reused = false;
  bool baseline_created = false;
  bool baseline_retained = true;
  bool partial_tree_quarantined = false;
  bool process_started = false;
  bool process_bound_to_kill_on_close_job = false;
  bool timed_out = false;
  std::optional<std::int32_t> exit_code = 0;
  std::string target = "chrome";
  std::uint64_t chrome_executable_bytes = 0;
  std::string chrome_executable_sha256;
  TreeSummary output_tree;
  bool receipt_committed = true;
  bool completed = true;
  bool private_inputs_omitted = true;
};

Result<ChromiumAutoninjaBuildReport> run_autoninja_build(const std::string& workspace, const std::string& checkout,
                                                         const std::string& expected_revision,
                                                         const std::string& expected_input_tree_sha256,
                                                         std::uint64_t timeout_seconds, const std::string& confirmation);

Json to_json(const ChromiumAutoninjaBuildReport& report);

}  // namespace dovevid::chromium_build
