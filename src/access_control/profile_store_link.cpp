#include "access_control/profile_store_link.hpp"

#include <cerrno>
#include <mutex>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "platform/files.hpp"

namespace dovevid::access_control {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

constexpr std::uint64_t kProfileStoreLimit = 16 * 1024 * 1024;

std::mutex g_link_mutex;
ProfileStoreLink g_link;

ProfileStoreLink current_link() {
  std::lock_guard<std::mutex> lock(g_link_mutex);
  return g_link;
}

// The function-local static is built on first use, and both the caller and every later caller get
// that same object, which is what makes them exclude each other.
GuardedLock& stand_in_lock() {
  static GuardedLock lock;
  return lock;
}

Result<std::shared_ptr<void>> stand_in_acquire(command::AppContext&) {
  auto held = TRY(stand_in_lock().lock("环境操作锁定失败"));
  // The held guard moves to the heap behind a shared_ptr<void>. The pointer keeps the deleter of
  // the real type, so dropping the last copy still releases the lock.
  return std::shared_ptr<void>(std::make_shared<GuardedLock::Locked>(std::move(held)));
}

// Counts the records of "profiles.json" whose `running` member is true; no file means no profiles.
Result<std::uint64_t> stand_in_count(command::AppContext&, const fs::path& workspace_root) {
  const fs::path path = workspace_root / "profiles.json";
  auto read = pf::read_regular_file_bounded(path, kProfileStoreLimit);
  if (!read) {
    switch (read.error().kind) {
      // Only an absent file counts as zero. Other read failures become errors, so an unreadable
      // store is not taken for one with nothing running.
      case pf::ReadFailureKind::NotFound: return 0;
      case pf::ReadFailureKind::TooLarge: return fail("环境配置超过 16 MiB 安全上限，现场已保留");
      case pf::ReadFailureKind::NotRegular:
      case pf::ReadFailureKind::Link: return fail(with_os_error("无法读取环境配置：{}", EINVAL));
      case pf::ReadFailureKind::Changed: return fail(with_os_error("无法读取环境配置：{}", EAGAIN));
      case pf::ReadFailureKind::Io: break;
    }
    return fail(with_os_error("无法读取环境配置：{}", read.error().error_number));
  }
  constexpr std::string_view kDamaged = "环境配置已损坏：不是环境记录数组";
  Json list = TRY(parse_json_strict(read->bytes, kDamaged, StrictJsonLimits{kProfileStoreLimit, 64}));
  if (!list.is_array()) return fail(std::string(kDamaged));
  std::uint64_t running = 0;
  for (const Json& record : list) {
    if (!record.is_object()) return fail(std::string(kDamaged));
    auto it = record.find("running");
    // A missing or non-boolean member is skipped, not refused: [{"running":true},{"running":1},{}]
    // counts 1.
    if (it != record.end() && it->is_boolean() && it->get<bool>()) ++running;
  }
  return running;
}

}  // namespace

void install_profile_store_link(const ProfileStoreLink& link) {
  std::lock_guard<std::mutex> lock(g_link_mutex);
  // A null member leaves the pointer installed earlier, so separate calls can each supply one
  // function.
  if (link.acquire_profile_operation_lock) g_link.acquire_profile_operation_lock = link.acquire_profile_operation_lock;
  if (link.count_running_profiles) g_link.count_running_profiles = link.count_running_profiles;
}

Result<std::shared_ptr<void>> acquire_profile_operation_lock(command::AppContext& app) {
  auto link = current_link();
  return link.acquire_profile_operation_lock ? link.acquire_profile_operation_lock(app) : stand_in_acquire(app);
}

Result<std::uint64_t> count_running_profiles(command::AppContext& app, const fs::path& workspace_root) {
  auto link = current_link();
  return link.count_running_profiles ? link.count_running_profiles(app, workspace_root)
                                     : stand_in_count(app, workspace_root);
}

}  // namespace dovevid::access_control
