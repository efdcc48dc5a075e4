/*
 * Builds the command table during compilation: join_command_lists copies the modules' lists into
 * one array and sorts it, and a static assertion then walks the result. The order comes from
 * command_name_less, which the dispatcher's binary search uses too, so sort and search must keep
 * sharing it. A name that breaks the rules stops the build instead of failing at run time.
 */
#pragma once
// Every module that owns commands lists them in its own commands.hpp as
//   namespace dovevid::<module> { inline constexpr std::array<command::CommandEntry, N> kCommands{...}; }
// and they join the table here at compile time; a new module adds its include and its list below.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "command/command.hpp"

#include "access_control/commands.hpp"
#include "api_access/commands.hpp"
#include "api_clients/commands.hpp"
#include "app/app_commands.hpp"
#include "app_lifecycle/commands.hpp"
#include "audit/commands.hpp"
#include "backups/commands.hpp"
#include "browser_kernel/commands.hpp"
#include "chromium_build/commands.hpp"
#include "cloud_update/commands.hpp"
#include "extension_policy/commands.hpp"
#include "local_api/commands.hpp"
#include "mcp_pairing/mcp_pairing.hpp"
#include "network_privacy/commands.hpp"
#include "operation_history/commands.hpp"
#include "presets/commands.hpp"
#include "proxies/commands.hpp"
#include "proxy_assignment/commands.hpp"
#include "proxies/task_commands.hpp"
#include "profiles/bulk_commands.hpp"
#include "profiles/bulk_edit.hpp"
#include "profiles/bulk_import.hpp"
#include "profiles/commands.hpp"
#include "profiles/operation_retry.hpp"
#include "profiles/profile_commands.hpp"
#include "profiles/recovered_proxy/commands.hpp"
#include "profiles/runtime_commands.hpp"
#include "shutdown_guard/commands.hpp"
#include "storage_repair/commands.hpp"
#include "window_layout/commands.hpp"

namespace dovevid::app {

// The lookup turns away names outside these two lengths before it searches, so an entry beyond
// them could never be found.
inline constexpr std::size_t kMinCommandNameLength = 10;
inline constexpr std::size_t kMaxCommandNameLength = 49;

// Length decides first and bytes only break ties: list_profiles (13 bytes) sorts before
// app_startup_status (18 bytes), although 'l' comes after 'a'.
constexpr bool command_name_less(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

template <std::size_t... N>
constexpr auto join_command_lists(const std::array<command::CommandEntry, N>&... lists) {
  // The array's size is the sum of the list lengths, so lists of 2, 3 and 4 entries give 9 slots.
  std::array<command::CommandEntry, (N + ... + 0)> out{};
  // The next free slot. The fold below runs left to right, so after lists of 2 and 3 entries the
  // third is copied from slot 5.
  std::size_t i = 0;
  ((std::copy(lists.begin(), lists.end(), out.begin() + i), i += N), ...);
  std::sort(out.begin(), out.end(),
            [](const command::CommandEntry& a, const command::CommandEntry& b) { return command_name_less(a.name, b.name); });
  return out;
}

// The order of the lists here does not affect the result, because names are unique and the sort
// fixes every position.
inline constexpr auto kCommandTable =
    join_command_lists(app_commands::kCommands, audit::kCommands, app_lifecycle::kCommands,
                       operation_history::kCommands, access_control::kCommands, shutdown_guard::kCommands,
                       proxies::kCommands, proxies::kTaskCommands, profiles::kCommands, profiles::kProfileOperationCommands, profiles::kRuntimeCommands, profiles::kBulkCommands, profiles::kBulkEditCommands, profiles::kBulkImportCommands, profiles::kRetryCommands, profiles::recovered_proxy::kCommands, chromium_build::kCommands,
                       browser_kernel::kCommands, cloud_update::kCommands, api_access::kCommands,
                       api_clients::kCommands, mcp_pairing::kCommands, local_api::kCommands, window_layout::kCommands,
                       network_privacy::kCommands, proxy_assignment::kCommands, presets::kCommands,
                       storage_repair::kCommands, extension_policy::kCommands,
                       backups::kCommands);

constexpr bool command_table_is_well_formed() {
  for (std::size_t i = 0; i < kCommandTable.size(); ++i) {
    auto n = kCommandTable[i].name;
    if (n.size() < kMinCommandNameLength || n.size() > kMaxCommandNameLength) return false;
    for (char c : n)
      if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    // Sorting has put equal names side by side, so comparing neighbours also finds a duplicate
    // that spans two modules.
    if (i > 0 && kCommandTable[i - 1].name == n) return false;
  }
  return true;
}
static_assert(command_table_is_well_formed(), "command names are unique lower-case snake_case of 10 to 49 bytes");

}  // namespace dovevid::app
