/*
 * Thin adapters that pull named arguments out of a page call and leave every check to the guard
 * functions.
 */
#include "shutdown_guard/commands.hpp"

#include "shutdown_guard/shutdown_guard.hpp"

namespace dovevid::shutdown_guard {

Result<Json> cmd_get_shutdown_readiness(const command::Args& args, command::AppContext& app) {
  std::string request_id = TRY(args.string("requestId"));
  return get_shutdown_readiness(app, request_id);
}

Result<Json> cmd_confirm_unsafe_shutdown(const command::Args& args, command::AppContext& app) {
  // Passed on as raw JSON; confirm_unsafe_shutdown itself checks its fields and types.
  Json authorization = TRY(args.value("authorization"));
  return confirm_unsafe_shutdown(app, authorization);
}

Result<Json> cmd_exit_application_if_safe(const command::Args&, command::AppContext& app) {
  // A refusal returns here as the error, so null means exit was requested.
  TRY(exit_application_if_safe(app));
  return Json(nullptr);
}

}  // namespace dovevid::shutdown_guard
