/*
 * Connects the page commands to the kernel update code: each handler reads its arguments, requires
 * a permission and then hands over to the function that does the work.
 */
#include "cloud_update/commands.hpp"

#include "access_control/access_control.hpp"
#include "browser_kernel/store.hpp"
#include "cloud_update/catalogue.hpp"
#include "cloud_update/kernel_change.hpp"

namespace dovevid::cloud_update {

Result<Json> cmd_cloud_change_profile_kernel(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("id"));
  std::string version = TRY(args.string("version"));
  std::string expected = TRY(args.string("expectedUpdatedAt"));
  std::string confirmation = TRY(args.string("confirmation"));
  // The permission is checked before the values are judged, so a caller without it learns nothing
  // about whether the confirmation or version was acceptable.
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileManage));
  // Both conditions share one message; the switch starts only with the exact confirmation text and
  // a well-formed version label.
  if (confirmation != kKernelChangeConfirmation || !browser_kernel::is_kernel_version_label(version))
    return fail("环境内核更新确认无效");
  return backup_and_switch_profile_kernel(app, id, version, expected);
}

Result<Json> cmd_cloud_update_catalog(const command::Args& args, command::AppContext& app) {
  std::string channel = TRY(args.string("channel"));
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::Governance));
  return build_kernel_catalogue_report(app, channel);
}

}  // namespace dovevid::cloud_update
