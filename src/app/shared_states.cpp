/*
 * Gathers the state types of the separate modules into one registration call, so the set-up steps
 * and commands can later fetch them by type.
 */
#include "app/shared_states.hpp"

#include "access_control/access_control.hpp"
#include "api_access/sessions.hpp"
#include "api_clients/store.hpp"
#include "app/instance_guard.hpp"
#include "app/startup_sequence.hpp"
#include "app/startup_state.hpp"
#include "mcp_pairing/mcp_pairing.hpp"
#include "operation_history/history_files.hpp"
#include "profiles/runtime_state.hpp"
#include "shutdown_guard/shutdown_guard.hpp"

namespace dovevid::app {

void register_shared_states(command::AppContext& app) {
  // StartupState reads the clock in its constructor, so stage times count from here unless it was
  // provided earlier.
  app.register_states<StartupState, InstanceGuard, AppLifecycleExitSlot, access_control::AccessControlState,
                      operation_history::OperationHistoryState, profiles::RuntimeState,
                      api_access::ApiAccessState, api_clients::ApiClientState, mcp_pairing::McpPairingState>();
  shutdown_guard::register_shared_states(app);
  // Stays last: both registrations above add states and must precede the seal.
  app.seal();
}

}  // namespace dovevid::app
