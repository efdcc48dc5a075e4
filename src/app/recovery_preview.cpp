/*
 * Picks a folder, has its profile store files inspected and publishes the findings as a JSON
 * report; a failure at an earlier step returns at once, so nothing is published.
 */
#include "app/recovery_preview.hpp"

#include "cloud_account/account_workspace.hpp"
#include "storage/data_root.hpp"

namespace dovevid::app {

// Inspects the given folder itself and resolves no account workspace from it, unlike the default
// path below.
Result<ProfileRecoveryPreview> preview_profile_recovery_in(const std::filesystem::path& data_dir) {
  auto folder = TRY(storage::ensure_app_data_dir(data_dir));
  return profiles::inspect_profile_store_files(folder);
}

Result<ProfileRecoveryPreview> preview_profile_recovery() {
  auto root = TRY(storage::locate_app_data_root_without_app());
  // The workspace is resolved from the path returned here, so this must come first.
  root = TRY(storage::ensure_app_data_dir(root));
  auto workspace = TRY(cloud_account::resolve_account_workspace_root(root));
  return profiles::inspect_profile_store_files(workspace);
}

Json serialize_profile_recovery_preview(const ProfileRecoveryPreview& preview) {
  Json j = Json::object();
  j["mainStatus"] = preview.mainStatus;
  j["backupStatus"] = preview.backupStatus;
  j["action"] = preview.action;
  j["recoverableProfiles"] = preview.recoverableProfiles;
  j["wouldPreserveCorruptFile"] = preview.wouldPreserveCorruptFile;
  return j;
}

Result<cli::RunOutcome> run_cli_profile_recovery_preview(const cli::Arguments& arguments) {
  cli::CliCommonTestOptions options = TRY(cli::parse_cli_common_test_options(arguments));
  // Only the chosen branch runs: with a folder given, the default root is never located.
  ProfileRecoveryPreview preview =
      options.data_dir ? TRY(preview_profile_recovery_in(*options.data_dir)) : TRY(preview_profile_recovery());
  // Success depends on publishing alone, whatever statuses the preview holds.
  TRY(cli::publish_cli_report(options.output, serialize_profile_recovery_preview(preview)));
  return cli::RunOutcome::Success;
}

}  // namespace dovevid::app
