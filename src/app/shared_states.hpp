#pragma once
// The shared state objects of the whole program, registered in one place before the event loop.
#include "command/app_context.hpp"

namespace dovevid::app {

// Creates every shared state object that is not there yet and seals the handle, so that reaching them (a
// status poll from the page, for one) never takes the handle's lock. Call once, after the states built
// elsewhere were provided and before the event loop or the headless start-up runs.
void register_shared_states(command::AppContext& app);

}  // namespace dovevid::app
