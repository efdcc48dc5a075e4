#pragma once
// Every module that owns command-line switches lists them in its own cli_switches.hpp as
//   namespace dovevid::<module> { inline constexpr std::array<cli::SwitchEntry, N> kSwitches{...}; }
// and they join the table here, above the modules, as the commands do in command_table.hpp; a new module adds
// its include and its list below. A switch whose module is not built yet is unknown.
#include <algorithm>
#include <array>

#include "cli/cli.hpp"

#include "api_clients/cli_switches.hpp"
#include "app/cli_switches.hpp"
#include "app_lifecycle/cli_switches.hpp"
#include "audit/cli_switches.hpp"
#include "chromium_build/cli_switches.hpp"
#include "chromium_build/prune_cli.hpp"
#include "chromium_build/restore_archive_import_cli.hpp"
#include "chromium_build_envelope/decryption_import_cli.hpp"
#include "chromium_build_envelope/envelope_cli.hpp"
#include "browser/cli_switches.hpp"
#include "local_api/cli_switches.hpp"
#include "proxy_assignment/cli_switches.hpp"
#include "presets/cli_switches.hpp"
#include "window_layout/cli_switches.hpp"

namespace dovevid::app {

template <std::size_t... N>
constexpr auto join_switch_lists(const std::array<cli::SwitchEntry, N>&... lists) {
  std::array<cli::SwitchEntry, (N + ... + 0)> out{};
  std::size_t i = 0;
  ((std::copy(lists.begin(), lists.end(), out.begin() + i), i += N), ...);
  return out;
}

inline constexpr auto kSwitchTable = join_switch_lists(audit::kSwitches, app_lifecycle::kSwitches, chromium_build::kSwitches,
                                                       chromium_build::kPruneSwitches, chromium_build::kRestoreArchiveImportSwitches,
                                                       chromium_build_envelope::kSwitches, chromium_build_envelope::kDecryptionImportSwitches,
                                                       browser::kSwitches, window_layout::kSwitches, api_clients::kSwitches,
                                                       local_api::kSwitches, proxy_assignment::kSwitches, presets::kSwitches,
                                                       app::kSwitches);

}  // namespace dovevid::app
