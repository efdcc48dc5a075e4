#include "app/startup_state.hpp"

#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "audit/audit_log.hpp"
#include "browser_kernel/bootstrap.hpp"
#include "config/app_config.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::app {
namespace fs = std::filesystem;

namespace {

std::uint64_t whole_millis_since(std::chrono::steady_clock::time_point from) {
  auto elapsed = std::chrono::steady_clock::now() - from;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Lets wait_until_startup_settled sleep instead of polling the flags.
struct SettleSignal {
  std::mutex mutex;
  std::condition_variable changed;
};
SettleSignal& settle_signal() {
  static SettleSignal signal;
  return signal;
}
void announce_settled() {
  std::lock_guard<std::mutex> lock(settle_signal().mutex);
  settle_signal().changed.notify_all();
}

}  // namespace

StartupState::StartupState() : StartupState(!config::is_cloud_release_build()) {}

StartupState::StartupState(bool ready_initially) : started(std::chrono::steady_clock::now()), ready(ready_initially) {}

std::uint64_t StartupState::elapsed_ms() const { return whole_millis_since(started); }

std::vector<StartupStage> StartupState::stages_snapshot() {
  auto locked = stages.lock(kStartupStateLockMessage);
  if (!locked) return {};
  return **locked;
}

Json startup_performance_document(const std::vector<StartupStage>& stages) {
  Json list = Json::array();
  for (const auto& entry : stages) {
    Json item = Json::object();
    item["elapsedMs"] = entry.elapsed_ms;
    item["stage"] = entry.stage;
    list.push_back(std::move(item));
  }
  Json document = Json::object();
  document["appVersion"] = std::string(config::kAppVersion);
  document["formatVersion"] = 1;
  document["privateInputsOmitted"] = true;
  document["stages"] = std::move(list);
  return document;
}

void StartupState::record_stage(std::string_view label) {
  auto list = stages.lock(kStartupStateLockMessage);
  if (!list) return;
  // The cap is checked before the duplicate, so a full list stays exactly as it is.
  if ((*list)->size() >= kMaxStartupStages) return;
  for (const auto& entry : **list)
    if (entry.stage == label) return;
  (*list)->push_back(StartupStage{elapsed_ms(), std::string(label)});
  // Still holding the stages, so two writers never interleave and the file keeps the recording order.
  auto root = output.lock(kStartupStateLockMessage);
  if (!root || !**root) return;
  auto bytes = dump_json_compact(startup_performance_document(**list));
  if (!bytes) return;
  // A failed write only loses the file; the next stage writes the whole list again.
  (void)storage::write_json_atomically(***root / kStartupPerformanceFile, *bytes);
}

Json startup_status_snapshot(command::AppContext& app) {
  auto& state = app.state<StartupState>();
  Json status = Json::object();
  status["elapsedMs"] = state.elapsed_ms();
  status["failed"] = state.failed.load(std::memory_order_acquire);
  status["ready"] = state.ready.load(std::memory_order_acquire);
  return status;
}

Status record_rendered_stage(command::AppContext& app, std::string_view stage) {
  if (stage != "shell-frame" && stage != "login-frame" && stage != "workspace-frame")
    return fail(std::string(kInvalidRenderedStageMessage));
  app.state<StartupState>().record_stage(stage);
  return ok();
}

Result<browser_kernel::BuiltInKernelOutcome> bootstrap_builtin_kernel(command::AppContext&, const fs::path& root) {
  // The built-in package lives beside the executable, among the files installed with the program.
  auto resources = TRY(browser_kernel::application_resource_folder());
  return browser_kernel::bootstrap_bundled_kernel(resources, root);
}

void bootstrap_kernel_with_audit(command::AppContext& app, const fs::path& root) {
  auto outcome = bootstrap_builtin_kernel(app, root);
  std::string_view message;
  if (!outcome)
    message = "内置受控 Chromium 引导失败，已保持失败关闭";
  else if (*outcome == browser_kernel::BuiltInKernelOutcome::Imported)
    message = "内置受控 Chromium 已通过签名校验并完成首次导入";
  else if (*outcome == browser_kernel::BuiltInKernelOutcome::AlreadyVerified)
    message = "现有受控 Chromium 已通过校验，无需重复导入";
  else
    message = "当前构建未携带内置受控 Chromium 资源";
  // The bootstrap's own message stays out of the log; a failed append changes nothing here.
  (void)audit::append_audit_event("startup", kKernelBootstrapAuditAction, std::nullopt, outcome.has_value(),
                                  message);
}

namespace {

void run_startup_maintenance(command::AppContext& app, StartupState& state,
                             std::shared_ptr<std::promise<Status>> reply, fs::path root) {
  // The kernel steps run inside the exclusive maintenance, released after the bootstrap and before either flag
  // is set; a refusal sets `failed` and is the reply.
  auto exclusive = enter_startup_exclusive_maintenance(app);
  if (!exclusive) {
    state.failed.store(true, std::memory_order_release);
    reply->set_value(fail(exclusive.error()));
    announce_settled();
    return;
  }
  reply->set_value(ok());
  state.record_stage("kernel-bootstrap-started");
  bool abnormal = false;
  try {
    bootstrap_kernel_with_audit(app, root);
  } catch (...) {
    abnormal = true;
  }
  exclusive->release();
  if (abnormal) {
    state.failed.store(true, std::memory_order_release);
    state.record_stage("kernel-bootstrap-failed");
    announce_settled();
    return;
  }
  state.ready.store(true, std::memory_order_release);
  state.record_stage("kernel-bootstrap-finished");
  announce_settled();
  try {
    app.emit(kKernelChangedEvent, Json(nullptr));
  } catch (...) {
    // The pages poll app_startup_status as well; a lost event is harmless.
  }
}

}  // namespace

Result<StartupExclusiveMaintenance> enter_startup_exclusive_maintenance(command::AppContext& app) {
  auto guard = TRY(app.state<profiles::RuntimeState>().begin_exclusive_maintenance(false));
  return StartupExclusiveMaintenance(std::move(guard));
}

Status start_startup_maintenance(command::AppContext& app, const fs::path& root) {
  auto& state = app.state<StartupState>();
  {
    auto output = TRY(state.output.lock(kStartupStateLockMessage));
    *output = root;
  }
  state.record_stage("native-ready");
  auto reply = std::make_shared<std::promise<Status>>();
  auto answered = reply->get_future();
  try {
    std::thread(run_startup_maintenance, std::ref(app), std::ref(state), reply, root).detach();
  } catch (const std::exception&) {
    // Without the thread the gate would never open; the start-up cannot go on.
    return fail(std::string(kMaintenanceNotReadyMessage));
  }
  if (answered.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
    return fail(std::string(kMaintenanceNotReadyMessage));
  return answered.get();
}

bool wait_until_startup_settled(StartupState& state, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(settle_signal().mutex);
  settle_signal().changed.wait_until(lock, deadline, [&] {
    return state.ready.load(std::memory_order_acquire) || state.failed.load(std::memory_order_acquire);
  });
  return state.ready.load(std::memory_order_acquire);
}

}  // namespace dovevid::app
