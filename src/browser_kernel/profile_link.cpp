#include "browser_kernel/profile_link.hpp"

#include <atomic>
#include <mutex>

#include "access_control/profile_store_link.hpp"
#include "base/format.hpp"
#include "browser_kernel/activation.hpp"
#include "platform/files.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::browser_kernel {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

constexpr std::uint64_t kProfileStoreLimit = 16 * 1024 * 1024;
constexpr std::string_view kDamaged = "环境配置已损坏：不是环境记录数组";

std::mutex g_mutex;
KernelProfileLink g_link;
std::atomic<bool> g_maintenance{false};

KernelProfileLink current() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_link;
}

struct MaintenanceGuard {
  std::shared_ptr<void> lock;
  ~MaintenanceGuard() {
    lock.reset();
    g_maintenance = false;
  }
};

Result<std::shared_ptr<void>> stand_in_begin(command::AppContext& app) {
  bool expected = false;
  if (!g_maintenance.compare_exchange_strong(expected, true)) return fail("应用已有独占维护正在执行");
  auto lock = access_control::acquire_profile_operation_lock(app);
  if (!lock) {
    g_maintenance = false;
    return fail("环境操作锁定失败");
  }
  auto guard = std::make_shared<MaintenanceGuard>();
  guard->lock = std::move(*lock);
  return std::shared_ptr<void>(std::move(guard));
}

Result<std::uint64_t> stand_in_count(command::AppContext& app, const fs::path& root) {
  return access_control::count_running_profiles(app, root);
}

Result<Json> stand_in_read(const fs::path& root) {
  auto read = pf::read_regular_file_bounded(root / "profiles.json", kProfileStoreLimit);
  if (!read) {
    if (read.error().kind == pf::ReadFailureKind::NotFound) return Json::array();
    return fail(with_os_error("无法读取环境配置：{}", read.error().error_number ? read.error().error_number : EINVAL));
  }
  Json list = TRY(parse_json_strict(read->bytes, kDamaged, StrictJsonLimits{kProfileStoreLimit, 64}));
  if (!list.is_array()) return fail(std::string(kDamaged));
  for (const Json& record : list)
    if (!record.is_object()) return fail(std::string(kDamaged));
  return list;
}

Status stand_in_write(const fs::path& root, const Json& records) {
  std::string bytes = TRY(dump_json_pretty(records));
  TRY(storage::write_json_atomically(root / "profiles.json", bytes));
  return storage::write_json_atomically(root / "profiles.last-good.json", bytes);
}

}  // namespace

void install_kernel_profile_link(const KernelProfileLink& link) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (link.begin_exclusive_maintenance) g_link.begin_exclusive_maintenance = link.begin_exclusive_maintenance;
  if (link.count_running_profiles) g_link.count_running_profiles = link.count_running_profiles;
  if (link.read_profile_store) g_link.read_profile_store = link.read_profile_store;
  if (link.write_profile_store) g_link.write_profile_store = link.write_profile_store;
}

Result<std::shared_ptr<void>> begin_exclusive_maintenance(command::AppContext& app) {
  auto link = current();
  return link.begin_exclusive_maintenance ? link.begin_exclusive_maintenance(app) : stand_in_begin(app);
}

Result<std::uint64_t> count_running_profiles(command::AppContext& app, const fs::path& root) {
  auto link = current();
  return link.count_running_profiles ? link.count_running_profiles(app, root) : stand_in_count(app, root);
}

Result<Json> read_profile_store(const fs::path& root) {
  auto link = current();
  return link.read_profile_store ? link.read_profile_store(root) : stand_in_read(root);
}

Status write_profile_store(const fs::path& root, const Json& records) {
  auto link = current();
  return link.write_profile_store ? link.write_profile_store(root, records) : stand_in_write(root, records);
}

Status backfill_profile_kernel_pins(const fs::path& root) {
  auto active = TRY(read_active_kernel_version(root));
  if (!active) return ok();
  Json records = TRY(read_profile_store(root));
  bool changed = false;
  for (Json& record : records) {
    auto engine = record.find("browserEngine");
    if (engine == record.end() || !engine->is_string() || engine->get<std::string>() != "chromium") continue;
    auto pinned = record.find("chromiumKernelVersion");
    if (pinned != record.end() && !pinned->is_null()) continue;
    record["chromiumKernelVersion"] = *active;
    changed = true;
  }
  if (!changed) return ok();
  TRY(pin_profile_kernel_version(root, *active));
  return write_profile_store(root, records);
}

}  // namespace dovevid::browser_kernel
