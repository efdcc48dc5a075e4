/*
 * Answers four commands by finding the workspace folder, calling the status or policy code and
 * turning its result into JSON. A step that fails ends the command with its error, so later steps
 * do not run. The two commands that change something require the governance permission before they
 * touch the workspace; the two that read ask for none.
 */
#include "app_lifecycle/commands.hpp"

#include "access_control/access_control.hpp"
#include "app_lifecycle/data_policy.hpp"
#include "app_lifecycle/lifecycle_status.hpp"
#include "cloud_account/account_workspace.hpp"

namespace dovevid::app_lifecycle {

namespace {
Status require_governance(command::AppContext& app) {
  return access_control::require_access_permission(app, access_control::AccessPermission::Governance);
}
}  // namespace

Result<Json> cmd_get_app_lifecycle_status(const command::Args&, command::AppContext&) {
  auto root = TRY(cloud_account::resolve_workspace_dir());
  return app_lifecycle_status_to_json(TRY(build_app_lifecycle_status(root)));
}

Result<Json> cmd_acknowledge_app_lifecycle_incidents(const command::Args& args, command::AppContext& app) {
  std::string confirmation = TRY(args.string("confirmation"));
  // The permission comes first: a role without it learns nothing about the confirmation.
  TRY(require_governance(app));
  TRY(check_incidents_reviewed_confirmation(confirmation));
  auto root = TRY(cloud_account::resolve_workspace_dir());
  return app_lifecycle_status_to_json(TRY(acknowledge_app_lifecycle_incidents_in(root)));
}

Result<Json> cmd_get_data_policy(const command::Args&, command::AppContext&) {
  return data_policy_to_json(TRY(load_data_policy()));
}

Result<Json> cmd_update_data_policy(const command::Args& args, command::AppContext& app) {
  Json value = TRY(args.read("policy", *data_policy_record_type()));
  auto policy = data_policy_from_json(value);
  // The detailed message of this conversion is dropped in favour of the general text for an
  // invalid argument.
  if (!policy) return fail(command::invalid_argument_message(args.command(), "policy"));
  // Parsing comes first here, so a malformed policy is reported as malformed even to a role
  // without the permission.
  TRY(require_governance(app));
  auto root = TRY(cloud_account::resolve_workspace_dir());
  return data_policy_to_json(TRY(save_data_policy(root, *policy)));
}

}  // namespace dovevid::app_lifecycle
