#include "app/cli_guards.hpp"

#include "access_control/access_control.hpp"
#include "app/instance_guard.hpp"
#include "base/format.hpp"
#include "storage/data_root.hpp"

namespace dovevid::app {

Result<InstanceGuard> probe_gui_instance_for_cli() {
  auto root = TRY(storage::locate_app_data_root_without_app());
  root = TRY(storage::ensure_app_data_dir(root));
  return acquire_instance_lock(root);
}

Status pass_write_cli_guards() {
  if (auto allowed = access_control::ensure_cli_allowed_by_access_policy(); !allowed)
    return fail(format_message(access_control::kCliRefusalTemplate, allowed.error()));
  auto guard = probe_gui_instance_for_cli();
  if (!guard) return fail("应用数据目录正在被另一个Dovevid进程使用：" + guard.error());
  // Kept to the end of the process on purpose: a window started during the mode must find the folder taken.
  [[maybe_unused]] static InstanceGuard* held = new InstanceGuard(std::move(*guard));
  return ok();
}

}  // namespace dovevid::app
