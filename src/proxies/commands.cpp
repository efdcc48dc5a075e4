#include "proxies/commands.hpp"

#include "cloud_account/account_workspace.hpp"
#include "proxies/proxy_library.hpp"

namespace dovevid::proxies {

Result<Json> cmd_list_proxies(const command::Args&, command::AppContext&) {
  auto workspace = TRY(cloud_account::resolve_workspace_dir());
  return list_proxies(workspace);
}

Result<Json> cmd_get_proxy_governance_report(const command::Args&, command::AppContext&) {
  auto workspace = TRY(cloud_account::resolve_workspace_dir());
  return proxy_governance_report_to_json(TRY(build_proxy_governance_report(workspace)));
}

Result<Json> cmd_acknowledge_proxy_config_recovery(const command::Args& args, command::AppContext& app) {
  std::string confirmation = TRY(args.string("confirmation"));
  return Json(TRY(acknowledge_proxy_config_recovery(app, confirmation)));
}

}  // namespace dovevid::proxies
