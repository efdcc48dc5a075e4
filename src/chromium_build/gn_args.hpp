#pragma once
// The GN arguments file out/Dovevid/args.gn: whether the file on disk is exactly the canonical text of the
// fixed build plan, and its one-time commit behind a typed confirmation that never overwrites a different
// file. Also the two content checks of the GN output folder that the GN and finalisation stages share.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/build_plan.hpp"

namespace dovevid::chromium_build {

inline constexpr std::string_view kGnArgsFileName = "args.gn";
inline constexpr std::string_view kGnArgsStagingName = ".dovevid-args.gn.partial";
inline constexpr std::string_view kGnArgsLockName = ".dovevid-gn-args.lock";
inline constexpr std::string_view kGnGenLockName = ".dovevid-gn-gen.lock";

// <checkout>/out and <checkout>/out/Dovevid.
std::filesystem::path gn_output_root(const std::filesystem::path& checkout);
std::filesystem::path gn_output_directory(const std::filesystem::path& checkout);

struct ChromiumGnArgsFileState {
  bool present = false;
  bool regular_file = false;
  bool ancestors_secure = false;
  bool bounded = false;
  std::string expected_sha256;
  std::optional<std::string> actual_sha256;
  bool exact_canonical_match = false;
};

struct ChromiumGnArgsFileReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string policy_revision;
  bool supported = false;
  std::string expected_revision;
  bool build_plan_ready = false;
  bool gn_args_file_ready = false;
  bool ready = false;
  std::vector<std::string> blockers;
  ChromiumGnArgsFileState gn_args_file;
  ChromiumBuildPlanReport build_plan;
  bool private_inputs_omitted = true;
};

struct ChromiumGnArgsMaterializationReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string policy_revision;
  bool supported = true;
  std::string expected_revision;
  bool build_plan_ready = true;
  bool confirmation_valid = true;
  bool writer_lock_acquired = true;
  bool output_directory_created = false;
  bool stale_partial_recovered = false;
  bool args_file_created = false;
  bool idempotent_existing_file = false;
  std::string expected_sha256;
  std::string actual_sha256;
  bool exact_canonical_match = true;
  bool temporary_files_cleaned = true;
  bool completed = true;
  bool private_inputs_omitted = true;
};

struct GnArgsCommitOutcome {
  std::string args_sha256;
  bool output_directory_created = false;
  bool stale_partial_recovered = false;
  bool args_file_created = false;
  bool idempotent_existing_file = false;
};

// Never fails: every problem is a false flag or a missing digest.
ChromiumGnArgsFileState inspect_gn_args_file(const std::filesystem::path& checkout, const std::string& expected_sha256);
Result<ChromiumGnArgsFileReport> preflight_gn_args(const std::string& workspace, const std::string& checkout,
                                                   const std::string& expected_revision);

struct PreparedGnArgsTarget {
  std::filesystem::path output_directory;
  bool created = false;
};
Result<PreparedGnArgsTarget> prepare_gn_args_target_dirs(const std::filesystem::path& checkout);
// True when a leftover staging file was removed; an unsafe one is kept for review and refused.
Result<bool> recover_gn_args_staging(const std::filesystem::path& output_directory);

// What a commit re-checks, under the writer lock, right before it links the file (or accepts an existing one).
using GnArgsPreCommitCheck = std::function<Status()>;

// The build plan preflight again: still ready, the same digest, nothing executed.
struct GnArgsDriftContext {
  std::string workspace;
  std::string checkout;
  std::string expected_revision;
  ChromiumBuildPlan plan;
};
Status check_gn_args_drift(const GnArgsDriftContext& context);

Result<GnArgsCommitOutcome> commit_gn_args_file(const std::filesystem::path& checkout, const std::string& expected_sha256,
                                                const GnArgsPreCommitCheck& pre_commit_check);

Result<ChromiumGnArgsMaterializationReport> materialize_gn_args(const std::string& workspace, const std::string& checkout,
                                                                const std::string& expected_revision,
                                                                const std::string& confirmation);

// Before a first GN generation the folder holds nothing but args.gn and the two lock files (their kinds are
// not looked at here).
Status check_first_gn_gen_output_dir(const std::filesystem::path& output_directory);

// The folder a finalisation leaves for the next commit: only a plain args.gn (1 to 4096 bytes) and optionally
// the args lock (at most 64 bytes). False when the folder or args.gn is missing or args.gn has another digest.
Result<bool> inspect_reset_output_dir(const std::filesystem::path& output_directory, const std::string& expected_args_sha256);

Json to_json(const ChromiumGnArgsFileState& state);
Json to_json(const ChromiumGnArgsFileReport& report);
Json to_json(const ChromiumGnArgsMaterializationReport& report);

// Test seam: runs right before the staged file is linked as args.gn.
extern std::function<void()> g_before_gn_args_link;

}  // namespace dovevid::chromium_build
