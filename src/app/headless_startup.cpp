#include "app/headless_startup.hpp"

#include <memory>

#include "app/instance_guard.hpp"
#include "app/shared_states.hpp"
#include "app/startup_sequence.hpp"
#include "app/startup_state.hpp"
#include "storage/data_root.hpp"

namespace dovevid::app {

Status run_headless_startup(command::AppContext& app, std::chrono::milliseconds settle_limit) {
  auto root = storage::resolve_app_data_dir();
  if (!root) return fail(std::string(kDataRootUnresolvedPrefix) + ": " + root.error());
  // Holding the root's lock keeps the tools from running the recovery beside a window instance.
  auto guard = TRY(acquire_instance_lock(*root));
  app.provide(std::make_shared<InstanceGuard>(std::move(guard)));
  auto state = std::make_shared<StartupState>();
  app.provide(state);
  register_shared_states(app);
  SetupOptions options;
  TRY(setup_app(app, options));
  (void)wait_until_startup_settled(*state, settle_limit);
  return ok();
}

void finish_headless_run(command::AppContext& app) {
  run_clean_exit_steps(app, 0);
  app.state<InstanceGuard>().release();
}

}  // namespace dovevid::app
