/*
 * Forwards the start-up commands to the start-up state: one returns its snapshot, the other
 * records a rendered stage and answers null.
 */
#include "app/app_commands.hpp"

#include "app/startup_state.hpp"

namespace dovevid::app_commands {

Result<Json> cmd_app_startup_status(const command::Args&, command::AppContext& app) {
  return app::startup_status_snapshot(app);
}

Result<Json> cmd_app_startup_rendered(const command::Args& args, command::AppContext& app) {
  std::string stage = TRY(args.string("stage"));
  TRY(app::record_rendered_stage(app, stage));
  return Json(nullptr);
}

}  // namespace dovevid::app_commands
