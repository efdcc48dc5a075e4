/*
 * Declares the smoke-test handler and binds it to its switch in a compile-time table, with the
 * lead-in text for failures.
 */
#pragma once
// The window-layout smoke switch.
#include <array>

#include "cli/cli.hpp"

namespace dovevid::window_layout {

Result<cli::RunOutcome> run_cli_window_layout_smoke_test(const cli::Arguments& arguments);

inline constexpr std::array<cli::SwitchEntry, 1> kSwitches{{
    {"--window-layout-smoke-test", cli::ArgumentCount{}, "窗口编排冒烟验证失败：", &run_cli_window_layout_smoke_test},
}};

}  // namespace dovevid::window_layout
