#pragma once
// The kernel store as the launch and the profile list reach it. The browser and profile modules come before
// this one, so the store puts its operations into their slots at set-up: a pinned profile starts the version
// its pin verifies, an unpinned one the verified active kernel, and the list blocks Chromium rows with the
// same refusal a launch would give.
namespace dovevid::browser_kernel {

void install_kernel_launch_services();

}  // namespace dovevid::browser_kernel
