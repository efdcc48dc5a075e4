#pragma once
// The window application: the program started without a switch.

namespace dovevid::main_app {

// Checks the data root, takes the single instance (or brings the running one forward and returns 0), builds
// the window from the compiled-in configuration, runs the setup inside the event loop and the loop until the
// application exits, then the clean-exit steps. Returns the process exit code: 0, 1 when the single instance
// could be neither held nor activated (after the message box), 101 for a fatal start-up error (its text on
// standard error).
int run_app();

}  // namespace dovevid::main_app
