#include "cloud_account/account_workspace.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "storage/atomic_json.hpp"
#include "storage/data_root.hpp"

namespace dovevid::cloud_account {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSelectionFileLimit = 64 * 1024;
constexpr std::uint64_t kScopeFileLimit = 64 * 1024;

std::mutex g_selection_mutex;
AccountSelection g_selection;

AccountSelection settle_selection(const fs::path& root) {
  std::lock_guard<std::mutex> lock(g_selection_mutex);
  if (g_selection.state == SelectionState::Unsettled) {
    auto loaded = load_account_selection(root);
    if (!loaded)
      g_selection = {SelectionState::Damaged, "invalid"};
    else if (!*loaded)
      g_selection = {SelectionState::None, ""};
    else
      g_selection = {SelectionState::Account, **loaded};
  }
  return g_selection;
}

// The root as the workspace identity binds it: its real path, as text. Names are not case-folded: two roots
// that differ in case are two folders on Linux and must not share a workspace.
Result<std::string> bound_root_text(const fs::path& root) {
  auto real = platform::final_path(root);
  if (!real) return fail("无法定位账号工作区");
  return to_valid_utf8_lossy(real->string());
}

}  // namespace

Result<std::optional<std::string>> load_account_selection(const fs::path& app_data_root) {
  fs::path file = app_data_root / "cloud-active-account.json";
  auto read = platform::read_regular_file_bounded(file, kSelectionFileLimit);
  if (!read) {
    if (read.error().kind == platform::ReadFailureKind::NotFound) return std::optional<std::string>{};
    return fail("无法读取账号选择");
  }
  auto value = parse_json_strict(read->bytes, "账号选择文件损坏");
  if (!value || !(value->is_null() || value->is_string())) return fail("账号选择文件损坏");
  if (value->is_null()) return std::optional<std::string>{};
  std::string id = value->get<std::string>();
  if (!is_hex_text(id, 32)) return fail("账号标识无效");
  return std::optional<std::string>(id);
}

AccountSelection current_account_selection() {
  std::lock_guard<std::mutex> lock(g_selection_mutex);
  return g_selection;
}

void reset_account_selection_for_tests() {
  std::lock_guard<std::mutex> lock(g_selection_mutex);
  g_selection = {};
}

Result<fs::path> resolve_account_workspace_root(const fs::path& root) {
  AccountSelection selection = settle_selection(root);
  if (selection.state == SelectionState::None) return root;
  if (selection.state == SelectionState::Damaged) return fail("账号选择文件损坏，请恢复后再启动");

  auto local = storage::locate_app_data_root_without_app();
  if (!local) return fail("无法定位云端账号本地缓存");
  // The local application-data folder is the XDG data home, the parent of the located root.
  fs::path local_base = local->parent_path();
  std::string bound = TRY(bound_root_text(root));
  std::string digest = sha256_lower_hex("vodu-account-v1:" + bound + ":" + selection.account_id).substr(0, 32);
  fs::path workspace = local_base / "Vodu" / "a" / digest;
  TRY(storage::ensure_app_data_dir(workspace));
  auto real_workspace = platform::final_path(workspace);
  if (!real_workspace) return fail("无法定位账号工作区");

  auto bound_again = bound_root_text(root);
  if (!bound_again) return fail("账号基目录无效");
  Json expected = Json::object();
  expected["applicationBase"] = *bound_again;
  expected["userId"] = selection.account_id;

  fs::path scope_file = *real_workspace / "account-scope.json";
  auto read = platform::read_regular_file_bounded(scope_file, kScopeFileLimit);
  if (!read && read.error().kind == platform::ReadFailureKind::NotFound) {
    std::string compact = TRY(dump_json_compact(expected));
    // Created only when absent: a first resolver in another thread or process may win the race, and then
    // its document is compared like any other.
    bool created = TRY(storage::create_json_exclusively(scope_file, compact));
    if (created) return *real_workspace;
    read = platform::read_regular_file_bounded(scope_file, kScopeFileLimit);
  }
  if (!read) return fail("账号目录身份不可读");
  auto stored = parse_json_strict(read->bytes, "账号目录身份损坏");
  if (!stored) return fail(stored.error());
  // Compared as JSON values: exactly these two members with exactly these texts, in any order.
  bool same = stored->is_object() && stored->size() == 2 && stored->contains("applicationBase") &&
              stored->contains("userId") && (*stored)["applicationBase"] == expected["applicationBase"] &&
              (*stored)["userId"] == expected["userId"];
  if (!same) return fail("账号工作区身份不匹配，已拒绝混用数据");
  return *real_workspace;
}

Result<fs::path> resolve_workspace_dir() {
  fs::path root = TRY(storage::resolve_app_data_dir());
  return resolve_account_workspace_root(root);
}

std::string account_scoped_name(std::string_view name) {
  AccountSelection selection = current_account_selection();
  if (selection.state == SelectionState::Account) return selection.account_id + ":" + std::string(name);
  return std::string(name);
}

}  // namespace dovevid::cloud_account
