/*
 * Reads profileId from the page's arguments and returns the self-check's report or error for it
 * unchanged.
 */
#include "network_privacy/commands.hpp"

#include "network_privacy/network_privacy.hpp"

namespace dovevid::network_privacy {

Result<Json> cmd_check_profile_network_privacy(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("profileId"));
  return check_profile_network_privacy(app, id);
}

}  // namespace dovevid::network_privacy
