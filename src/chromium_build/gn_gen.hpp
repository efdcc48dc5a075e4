#pragma once
// GN generation into out/Dovevid: the one stage that starts gn, under its lock, an intent and two receipts,
// resumable after a crash or a failed run and reusing a completed run without starting gn again; the
// read-only GN output preflight; and the generated-tree receipt that binds the whole output tree to the
// generation receipt.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/file_hash.hpp"
#include "chromium_build/gn_args.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/tree_identity.hpp"

namespace dovevid::chromium_build {

struct ChromiumGnOutputState {
  bool directory_present = false;
  bool directory_plain = false;
  bool ancestors_secure = false;
  FileHashCheck build_ninja;
  FileHashCheck toolchain_ninja;
  bool execution_performed = false;
};

struct ChromiumGnOutputReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string policy_revision;
  bool supported = false;
  std::string expected_revision;
  bool gn_args_ready = false;
  bool gn_output_ready = false;
  bool ready = false;
  std::vector<std::string> blockers;
  ChromiumGnOutputState gn_output;
  ChromiumGnArgsFileReport gn_args;
  bool private_inputs_omitted = true;
};

Result<ChromiumGnOutputReport> preflight_gn_output(const std::string& workspace, const std::string& checkout,
                                                   const std::string& expected_revision,
                                                   const std::string& expected_build_ninja_sha256,
                                                   const std::string& expected_toolchain_ninja_sha256);

struct GeneratedTreeReceiptOutcome {
  TreeSummary tree;
  bool tree_receipt_reused = false;
  bool tree_receipt_committed = false;
};
// Measures the output tree; proves a stored generated-tree receipt against it (never replacing it) or writes
// one.
Result<GeneratedTreeReceiptOutcome> write_gn_generated_tree_receipt(const std::filesystem::path& output_directory,
                                                                    const std::string& generation_receipt_sha256);

ChromiumGnGenerationIntent expected_gn_generation_intent(const std::string& expected_revision,
                                                         const std::string& args_sha256,
                                                         const std::string& gn_executable_sha256,
                                                         std::uint64_t timeout_seconds);

struct ChromiumGnGenerationReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string policy_revision;
  bool supported = true;
  std::string expected_revision;
  std::string args_sha256;
  std::string gn_executable_sha256;
  std::uint64_t timeout_seconds = 0;
  bool confirmation_valid = true;
  bool gn_args_ready = true;
  bool exact_executable_ready = true;
  bool writer_lock_acquired = true;
  bool existing_intent_recovered = false;
  bool existing_receipt_reused = false;
  bool process_started = false;
  bool process_bound_to_kill_on_close_job = false;
  bool timed_out = false;
  std::optional<std::int32_t> exit_code;
  std::string build_ninja_sha256;
  std::string toolchain_ninja_sha256;
  TreeSummary output_tree;
  bool receipt_committed = true;
  bool tree_receipt_reused = false;
  bool tree_receipt_committed = false;
  bool completed = true;
  bool private_inputs_omitted = true;
};

Result<ChromiumGnGenerationReport> run_gn_gen(const std::string& workspace, const std::string& checkout,
                                              const std::string& expected_revision, std::uint64_t timeout_seconds,
                                              const std::string& confirmation);

// A record is absent only when nothing stands under its name (ENOENT, ENOTDIR); a dangling link or a failed
// query counts as present, so that a failed look never reads as "no record".
bool record_present(const std::filesystem::path& path);

Json to_json(const FileHashCheck& check);
Json to_json(const ChromiumGnOutputReport& report);
Json to_json(const ChromiumGnGenerationReport& report);

}  // namespace dovevid::chromium_build
