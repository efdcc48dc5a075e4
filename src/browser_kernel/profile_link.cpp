/*
 * Sends maintenance and running-count requests to the profile runtime state, unless the installed
 * link supplies a function for that call, and pins profiles before the active kernel changes. The
 * link is copied under the mutex and called after its release, so an installed function can itself
 * replace the link without deadlocking.
 */
#include "browser_kernel/profile_link.hpp"

#include <mutex>

#include "browser_kernel/activation.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::browser_kernel {
namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
KernelProfileLink g_link;

KernelProfileLink current() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_link;
}

}  // namespace

void install_kernel_profile_link(const KernelProfileLink& link) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_link = link;
}

Result<std::shared_ptr<void>> begin_exclusive_maintenance(command::AppContext& app) {
  auto link = current();
  if (link.begin_exclusive_maintenance) return link.begin_exclusive_maintenance(app);
  auto guard = TRY(app.state<profiles::RuntimeState>().begin_exclusive_maintenance(false));
  // Erasing the type to void loses nothing: the shared pointer remembers how to destroy the guard,
  // which lives until the caller drops the last copy.
  return std::shared_ptr<void>(std::make_shared<profiles::ExclusiveMaintenanceGuard>(std::move(guard)));
}

Result<std::uint64_t> count_running_profiles(command::AppContext& app) {
  auto link = current();
  if (link.count_running_profiles) return link.count_running_profiles(app);
  auto running = TRY(app.state<profiles::RuntimeState>().snapshot_running_profile_ids());
  return static_cast<std::uint64_t>(running.size());
}

Status backfill_profile_kernel_pins(const fs::path& root) {
  auto active = TRY(read_active_kernel_version(root));
  if (!active) return ok();
  auto records = TRY(profiles::read_profile_store(root));
  bool changed = false;
  for (auto& record : records) {
    if (record.browserEngine != profiles::BrowserEngine::Chromium || record.chromiumKernelVersion) continue;
    record.chromiumKernelVersion = *active;
    changed = true;
  }
  if (!changed) return ok();
  // Pinning the version first means that a failed pin returns with the profile records still
  // unwritten.
  TRY(pin_profile_kernel_version(root, *active));
  return profiles::write_profile_store(root, records);
}

}  // namespace dovevid::browser_kernel
