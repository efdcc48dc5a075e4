#pragma once
// What the start-up recovery of the profile store would do, previewed from the command line: nothing is
// changed, no lock is taken, so it runs beside a window.
#include <filesystem>

#include "base/json.hpp"
#include "base/result.hpp"
#include "cli/cli.hpp"
#include "profiles/profile_store.hpp"

namespace dovevid::app {

// mainStatus, backupStatus, action, recoverableProfiles, wouldPreserveCorruptFile: the store inspection's
// decision, which only calls a file missing when it is not found (any other unreadable file is invalid, so
// the preview never promises a restore that the start-up would refuse).
using ProfileRecoveryPreview = profiles::ProfileStoreInspection;

// The folder is created (0700) when missing and must be a plain local directory.
Result<ProfileRecoveryPreview> preview_profile_recovery_in(const std::filesystem::path& data_dir);
// The account workspace, resolved without an application handle.
Result<ProfileRecoveryPreview> preview_profile_recovery();

Json serialize_profile_recovery_preview(const ProfileRecoveryPreview& preview);

// --profile-recovery-preview [--data-dir D] [--output F]: the preview as a pretty report.
Result<cli::RunOutcome> run_cli_profile_recovery_preview(const cli::Arguments& arguments);

}  // namespace dovevid::app
