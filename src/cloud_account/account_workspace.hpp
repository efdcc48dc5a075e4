#pragma once
// Which cloud account this run works for, and the folder in which every store of that account lives.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dovevid::cloud_account {

// None: no account selected. Otherwise the 32 hexadecimal digits exactly as stored.
Result<std::optional<std::string>> load_account_selection(const std::filesystem::path& app_data_root);

enum class SelectionState { Unsettled, None, Account, Damaged };
struct AccountSelection {
  SelectionState state = SelectionState::Unsettled;
  std::string account_id;  // for Account; the marker "invalid" for Damaged
};
// The process-wide selection as settled so far (Unsettled before the first workspace resolution).
AccountSelection current_account_selection();

// The application-data root itself while no account is selected; otherwise the account's own folder under
// the local data folder, bound to the account and the root by account-scope.json.
Result<std::filesystem::path> resolve_account_workspace_root(const std::filesystem::path& app_data_root);
// storage::resolve_app_data_dir, then the workspace of the selected account.
Result<std::filesystem::path> resolve_workspace_dir();

// "<account id>:<name>" while an account is selected, the name unchanged otherwise.
std::string account_scoped_name(std::string_view name);

// Tests only: forget the process-wide selection so that the next resolution settles it again.
void reset_account_selection_for_tests();

}  // namespace dovevid::cloud_account
